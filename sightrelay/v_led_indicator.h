#pragma once

#include <memory>

class VGpioController;

// The four status LEDs of the recognition module: battery low, battery ok,
// connection (braille display or central) and Wi-Fi. A pin that cannot be
// written is reported by its controller; the other pins are still written.
class VLedIndicator
{
public:
    // Writes nothing to the pins.
    VLedIndicator();

    // `level` is the battery percentage, or 255 when it cannot be read.
    void setBatteryLevel(unsigned char level);
    void setWiFiConnected(bool value);
    void setBrailleDisplayConnected(bool value);
    void setHalvexConnected(bool value);

private:
    bool brailleDisplayConnected = false;
    bool halvexConnected = false;
    std::shared_ptr<VGpioController> batteryLowLed;
    std::shared_ptr<VGpioController> batteryOkLed;
    std::shared_ptr<VGpioController> connectionLed;
    std::shared_ptr<VGpioController> wifiLed;
};
