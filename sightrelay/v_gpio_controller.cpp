/*
 * Sets a pin by writing one ASCII digit to its sysfs value file, whose path is built once from the
 * pin number.
 */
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
    if (fd < 0) {
        // The message names the device path, not the resolved one that was opened.
        std::cerr << "Failed to open GPIO: " << path.toStdString() << std::endl;
        return false;
    }
    const char digit = value ? '1' : '0';
    const bool written = ::write(fd, &digit, 1) == 1;
    if (!written)
        std::cerr << "Failed to set GPIO: " << path.toStdString() << std::endl;
    ::close(fd);
    return written;
}
