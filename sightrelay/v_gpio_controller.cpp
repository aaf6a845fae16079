#include "v_gpio_controller.h"

#include "platform/v_device_path.h"

#include <QFile>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

VGpioController::VGpioController(uint pin)
    : path(QStringLiteral("/sys/class/gpio/gpio%1/value").arg(pin))
{
}

bool VGpioController::writeGPIO(bool value)
{
    // Without O_CREAT: a pin that is not exported must fail, not become a file.
    const QByteArray file = QFile::encodeName(VDevicePath::resolve(path));
    const int fd = ::open(file.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return failed("Failed to open GPIO: ");
    const char digit = value ? '1' : '0';
    const bool written = ::write(fd, &digit, 1) == 1;
    ::close(fd);
    if (!written)
        return failed("Failed to set GPIO: ");
    failureReported = false;
    return true;
}

bool VGpioController::failed(const char* what)
{
    // The LEDs are written every few seconds: a pin that stays unusable
    // (not exported on this device) is reported once, not on every write.
    if (!failureReported)
        std::cerr << what << path.toStdString() << std::endl;
    failureReported = true;
    return false;
}
