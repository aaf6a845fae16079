#include "battery/v_battery_controller.h"

#include "platform/v_device_path.h"

#include <QFile>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <iostream>
#include <linux/i2c-dev.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

namespace
{

const unsigned long CONVERTER_ADDRESS = 0x48;
const double FULL_SCALE_VOLTS = 5.0;
const double FULL_SCALE_CODE = 2047.0;
const std::uint8_t NO_LEVEL = 255;

// The interpolation library aborts the process on a table it rejects, so the
// table is checked here first. Returns why the table is unusable, or an empty
// string for a good one.
std::string calibrationFault(const std::vector<double>& voltages, const std::vector<double>& levels)
{
    if (voltages.size() != levels.size())
        return "it has " + std::to_string(voltages.size()) + " voltages but " +
               std::to_string(levels.size()) + " levels";
    if (voltages.size() < 2)
        return "it needs at least two points";
    for (std::size_t i = 0; i < voltages.size(); ++i) {
        if (!std::isfinite(voltages[i]) || !std::isfinite(levels[i]))
            return "it holds a value that is not a finite number";
    }
    for (std::size_t i = 1; i < voltages.size(); ++i) {
        if (!(voltages[i - 1] < voltages[i]))
            return "its voltages do not ascend strictly";
    }
    return std::string();
}

// Selects the converter and reads its two bytes. Returns the message for a
// failed step, or nullptr.
const char* readConverter(int fd, unsigned char (&bytes)[2])
{
    if (::ioctl(fd, I2C_SLAVE, CONVERTER_ADDRESS) < 0)
        return "Failed to acquire bus access and/or talk to slave.";

    const char* waitFailed = "Error during wating data from i2c";
    // FD_SET beyond FD_SETSIZE would write past the set.
    if (fd >= FD_SETSIZE)
        return waitFailed;
    int ready;
    do {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        ready = ::select(fd + 1, &readable, nullptr, nullptr, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return waitFailed;

    ssize_t received;
    do {
        received = ::read(fd, bytes, sizeof bytes);
    } while (received < 0 && errno == EINTR);
    if (received < static_cast<ssize_t>(sizeof bytes))
        return "Failed to read from the i2c bus.";
    return nullptr;
}

// The converter answers in sign and magnitude: 11 bits of magnitude, the sign
// in bit 3 of the first byte; its upper four bits carry nothing.
int decode(const unsigned char (&bytes)[2])
{
    const int magnitude = (bytes[0] & 0x07) * 256 + bytes[1];
    return (bytes[0] & 0x08) ? -magnitude : magnitude;
}

// The whole part of `level` reduced to its low 8 bits, without the undefined
// conversion of a negative double to an unsigned integer.
std::uint8_t lowByteOfWholePart(double level)
{
    double low = std::fmod(std::trunc(level), 256.0);
    if (low < 0)
        low += 256.0;
    return static_cast<std::uint8_t>(low);
}

} // namespace

VBatteryController::VBatteryController(const std::vector<double>& calibrationVoltages,
                                       const std::vector<double>& calibrationLevels)
    : voltages(calibrationVoltages), levels(calibrationLevels)
{
    const std::string fault = calibrationFault(voltages, levels);
    if (!fault.empty()) {
        std::cerr << "Battery calibration ignored, the battery level reads as 255: " << fault << "."
                  << std::endl;
        return;
    }
    interpolation = gsl_interp_alloc(gsl_interp_linear, levels.size());
    gsl_interp_init(interpolation, voltages.data(), levels.data(), levels.size());
    accelerator = gsl_interp_accel_alloc();
}

VBatteryController::~VBatteryController()
{
    if (accelerator)
        gsl_interp_accel_free(accelerator);
    if (interpolation)
        gsl_interp_free(interpolation);
}

double VBatteryController::getVoltage() const
{
    const QByteArray device = QFile::encodeName(VDevicePath::resolve(QStringLiteral("/dev/i2c-1")));
    const int fd = ::open(device.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << "Failed to open i2c file." << std::endl;
        throw std::runtime_error("Failed to open i2c port");
    }
    unsigned char bytes[2] = {0, 0};
    const char* failure = readConverter(fd, bytes);
    ::close(fd);
    if (failure) {
        std::cerr << failure << std::endl;
        throw std::runtime_error("Failed to read from i2c port");
    }
    const int code = decode(bytes);
    std::cout << "Output code: " << code << std::endl;
    return code * FULL_SCALE_VOLTS / FULL_SCALE_CODE;
}

std::uint8_t VBatteryController::getBatteryLevel() const
{
    if (!interpolation)
        return NO_LEVEL;
    double voltage;
    try {
        voltage = getVoltage();
    } catch (const std::runtime_error&) {
        return NO_LEVEL;
    }
    double level;
    if (voltage >= voltages.back())
        level = levels.back();
    else if (voltage <= voltages.front())
        level = levels.front();
    else
        level =
            gsl_interp_eval(interpolation, voltages.data(), levels.data(), voltage, accelerator);
    std::cout << "Voltage: " << voltage << " V" << std::endl;
    return lowByteOfWholePart(level);
}
