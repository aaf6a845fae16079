/*
 * Finds supported USB braille displays through libudev and signals when one comes or goes. start()
 * opens the hot-plug monitor, runs the devices already present through processDevice on the
 * caller's thread, then starts a thread that sleeps in poll on the monitor socket and an eventfd
 * and passes later devices to the same method. knownDisplays is filled before that thread exists
 * and touched by it alone afterwards, so it has no lock. The destructor wakes and joins the thread
 * before it releases what the thread polls.
 */
#include "braille/v_braille_usb_monitor.h"

#include <QDebug>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

const std::map<QString, QString> VBrailleUsbMonitor::SUPPORTED_DISPLAYS = {
    {QStringLiteral("0798:0640"), QStringLiteral("al")},
    {QStringLiteral("0f4e:0114"), QStringLiteral("fs")},
};

namespace
{
struct DeviceRelease {
    void operator()(udev_device* device) const { udev_device_unref(device); }
};
using Device = std::unique_ptr<udev_device, DeviceRelease>;
} // namespace

VBrailleUsbMonitor::VBrailleUsbMonitor(QObject* parent, std::chrono::milliseconds wait)
    : QObject(parent), udev(udev_new()), wait(wait)
{
}

VBrailleUsbMonitor::~VBrailleUsbMonitor()
{
    if (thread) {
        running = false;
        const std::uint64_t wake = 1;
        // Should the wake-up fail, the thread still ends after its wait.
        [[maybe_unused]] const ssize_t written = write(wakeDescriptor, &wake, sizeof wake);
        thread->join();
    }
    if (wakeDescriptor >= 0)
        close(wakeDescriptor);
    if (monitor)
        udev_monitor_unref(monitor);
    if (udev)
        udev_unref(udev);
}

void VBrailleUsbMonitor::start()
{
    if (thread || monitor)
        return;
    if (!udev) {
        qWarning() << "Cannot monitor USB Braille displays";
        return;
    }
    // Receiving starts before the enumeration, so that a display plugged in
    // meanwhile is reported by one or the other.
    monitor = udev_monitor_new_from_netlink(udev, "udev");
    // The filter goes in before receiving is enabled, which is when it is applied to the socket.
    if (monitor && (udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr) < 0 ||
                    udev_monitor_enable_receiving(monitor) < 0)) {
        udev_monitor_unref(monitor);
        monitor = nullptr;
    }
    if (monitor)
        wakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    if (udev_enumerate* enumerate = udev_enumerate_new(udev)) {
        udev_enumerate_add_match_subsystem(enumerate, "usb");
        udev_enumerate_scan_devices(enumerate);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
        {
            processDevice(udev_device_new_from_syspath(udev, udev_list_entry_get_name(entry)),
                          true);
        }
        udev_enumerate_unref(enumerate);
    }

    // Displays already present have been reported by now; without a monitor or a wake-up
    // descriptor only later ones are not followed.
    if (!monitor || wakeDescriptor < 0) {
        qWarning() << "Cannot monitor USB Braille displays";
        return;
    }
    running = true;
    thread = std::make_shared<std::thread>([this] { monitorDevices(); });
}

void VBrailleUsbMonitor::monitorDevices()
{
    pollfd descriptors[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0},
                             {wakeDescriptor, POLLIN, 0}};
    // poll takes its timeout as an int of milliseconds; the default 3000 passes unchanged.
    const int timeout = int(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX));
    while (running) {
        if (poll(descriptors, 2, timeout) <= 0 || !running)
            continue;
        // An error on the socket (an overrun receive buffer) is cleared by
        // receiving, which then yields no device.
        if (descriptors[0].revents != 0)
            processDevice(udev_monitor_receive_device(monitor), false);
    }
}

void VBrailleUsbMonitor::processDevice(udev_device* handle, bool initial)
{
    // Takes over the caller's reference, so it is released on each return below; null stands for a
    // failed lookup or an empty receive.
    const Device device(handle);
    if (!device)
        return;
    const char* path = udev_device_get_devpath(device.get());
    if (!path)
        return;
    const QString devicePath = QString::fromUtf8(path);
    const char* action = udev_device_get_action(device.get());
    // A device found by enumeration carries no action and counts as added.
    const QString event =
        action ? QString::fromUtf8(action) : (initial ? QStringLiteral("add") : QString());

    // Matched by path, because the sysfs ids may already be gone once a device is unplugged.
    if (event == QLatin1String("remove")) {
        if (knownDisplays.erase(devicePath) != 0)
            emit brailleDisplayRemoved(devicePath);
        return;
    }
    if (event != QLatin1String("add"))
        return;
    // USB interfaces share the subsystem but have no idVendor or idProduct, so they end here.
    const char* vendor = udev_device_get_sysattr_value(device.get(), "idVendor");
    const char* product = udev_device_get_sysattr_value(device.get(), "idProduct");
    if (!vendor || !product)
        return;
    // 0f4e and 0114 give the key 0f4e:0114 and so the driver fs.
    const auto display = SUPPORTED_DISPLAYS.find(
        QStringLiteral("%1:%2").arg(QString::fromUtf8(vendor), QString::fromUtf8(product)));
    if (display == SUPPORTED_DISPLAYS.end())
        return;
    knownDisplays.insert(devicePath);
    emit brailleDisplayConnected(display->second, devicePath);
}
