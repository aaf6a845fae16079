/*
 * Turns the module's states into pin writes through one VGpioController per LED. The battery level
 * drives two pins by thresholds, and two remembered flags share the connection pin, so losing one
 * connection leaves it on while the other lasts.
 */
#include "v_led_indicator.h"

#include "v_gpio_controller.h"

namespace
{

const uint BATTERY_LOW_PIN = 20;
const uint BATTERY_OK_PIN = 16;
const uint CONNECTION_PIN = 13;
const uint WIFI_PIN = 6;
const unsigned char BATTERY_LOW_MAXIMUM = 50;
const unsigned char BATTERY_OK_MINIMUM = 11;

} // namespace

VLedIndicator::VLedIndicator()
    : batteryLowLed(std::make_shared<VGpioController>(BATTERY_LOW_PIN))
    , batteryOkLed(std::make_shared<VGpioController>(BATTERY_OK_PIN))
    , connectionLed(std::make_shared<VGpioController>(CONNECTION_PIN))
    , wifiLed(std::make_shared<VGpioController>(WIFI_PIN))
{
}

void VLedIndicator::setBatteryLevel(unsigned char level)
{
    // The ranges overlap: level 5 sets only the low pin, 30 sets both and 80 only the ok pin.
    batteryOkLed->writeGPIO(level >= BATTERY_OK_MINIMUM);
    batteryLowLed->writeGPIO(level <= BATTERY_LOW_MAXIMUM);
}

void VLedIndicator::setWiFiConnected(bool value)
{
    wifiLed->writeGPIO(value);
}

void VLedIndicator::setBrailleDisplayConnected(bool value)
{
    brailleDisplayConnected = value;
    connectionLed->writeGPIO(brailleDisplayConnected || halvexConnected);
}

void VLedIndicator::setHalvexConnected(bool value)
{
    halvexConnected = value;
    connectionLed->writeGPIO(brailleDisplayConnected || halvexConnected);
}
