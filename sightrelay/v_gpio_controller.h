#pragma once

#include <QString>

// One output pin through the kernel's sysfs GPIO interface. The system exports
// the pin and makes it an output; this class only writes its value file.
class VGpioController
{
public:
    explicit VGpioController(uint pin);

    // Opens, writes and closes the value file on every call, so each call
    // reaches the pin even when the value did not change. A failure gives a
    // false result, and is reported on standard error unless the previous
    // write failed too.
    bool writeGPIO(bool value);

private:
    bool failed(const char* what);

    // The value file as on the device, e.g. /sys/class/gpio/gpio20/value.
    QString path;
    bool failureReported = false;
};
