#pragma once

#include <QByteArray>
#include <QString>

typedef struct _UMockdevTestbed UMockdevTestbed;

// The USB devices of a umockdev testbed, for a test program that runs under
// umockdev-wrapper. Kept apart from the tests because GLib's headers and Qt's
// keywords do not mix.
class UsbTestbed
{
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    static bool inMockEnvironment();

    // Adds a USB device or interface below the parent's udev device path (or
    // at the top when empty) and sends its "add" uevent; an empty vendor or
    // product leaves that attribute out. Returns the new udev device path.
    QString plugIn(const QString& name, const QByteArray& vendor, const QByteArray& product,
                   const QString& parent = QString(), const QByteArray& type = "usb_device");
    // Sends the "remove" uevent of the device, then takes it out of sysfs.
    void unplug(const QString& devicePath);
    // Takes every device out without a uevent.
    void clear();

private:
    UMockdevTestbed* testbed;
};
