/*
 * Wraps a umockdev testbed so that tests can add and remove mock USB devices. Callers deal in udev
 * device paths and umockdev in sysfs paths: plugIn() strips "/sys" from the path it returns, and
 * it is put back when that path is later given as a parent or to unplug().
 */
#include "usb_testbed.h"

#include <umockdev.h>
#include <vector>

namespace
{
// udev device paths are sysfs paths without the "/sys" mount point.
const QString SYS = QStringLiteral("/sys");
} // namespace

UsbTestbed::UsbTestbed() : testbed(umockdev_testbed_new()) {}

UsbTestbed::~UsbTestbed()
{
    g_object_unref(testbed);
}

bool UsbTestbed::inMockEnvironment()
{
    return umockdev_in_mock_environment();
}

QString UsbTestbed::plugIn(const QString& name, const QByteArray& vendor, const QByteArray& product,
                           const QString& parent, const QByteArray& type)
{
    std::vector<const gchar*> attributes;
    if (!vendor.isEmpty())
        attributes.insert(attributes.end(), {"idVendor", vendor.constData()});
    if (!product.isEmpty())
        attributes.insert(attributes.end(), {"idProduct", product.constData()});
    // The null ends the list of name and value pairs; with vendor and product both empty it is the
    // only entry.
    attributes.push_back(nullptr);
    const gchar* properties[] = {"DEVTYPE", type.constData(), nullptr};
    const QByteArray parentPath = parent.isEmpty() ? QByteArray() : (SYS + parent).toUtf8();
    gchar* path = umockdev_testbed_add_devicev(testbed, "usb", name.toUtf8().constData(),
                                               parent.isEmpty() ? nullptr : parentPath.constData(),
                                               const_cast<gchar**>(attributes.data()),
                                               const_cast<gchar**>(properties));
    // For example, "/sys/devices/usb1" is returned as "/devices/usb1". The text is copied before
    // umockdev's string is freed.
    const QString devicePath = QString::fromUtf8(path).mid(SYS.size());
    g_free(path);
    return devicePath;
}

void UsbTestbed::unplug(const QString& devicePath)
{
    const QByteArray path = (SYS + devicePath).toUtf8();
    umockdev_testbed_uevent(testbed, path.constData(), "remove");
    umockdev_testbed_remove_device(testbed, path.constData());
}

void UsbTestbed::clear()
{
    umockdev_testbed_clear(testbed);
}
