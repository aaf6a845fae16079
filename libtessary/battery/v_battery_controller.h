#pragma once

#include <cstdint>
#include <gsl/gsl_interp.h>
#include <vector>

// Measures the recognition module's battery through the analogue-to-digital
// converter on the i2c bus and turns the voltage into a level in percent by a
// calibration table. This is the one class of the library that throws:
// getVoltage reports a failed reading with std::runtime_error.
//
// The device is opened and closed on every reading. Messages go to standard
// output and standard error, as on the device they end up in the service log.
class VBatteryController
{
public:
    // The voltages must ascend strictly and the levels hold the level in
    // percent for each of them, at least two points. A table that breaks this is
    // reported once on standard error; the level then always reads as 255.
    VBatteryController(const std::vector<double>& calibrationVoltages,
                       const std::vector<double>& calibrationLevels);
    ~VBatteryController();
    VBatteryController(const VBatteryController&) = delete;
    VBatteryController& operator=(const VBatteryController&) = delete;

    // One reading of the converter in volts; throws std::runtime_error on failure.
    double getVoltage() const;
    // 0 to 100 by the calibration, or 255 when there is no usable reading.
    std::uint8_t getBatteryLevel() const;

private:
    gsl_interp* interpolation = nullptr;
    gsl_interp_accel* accelerator = nullptr;
    std::vector<double> voltages;
    std::vector<double> levels;
};
