#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

struct udev;
struct udev_device;
struct udev_monitor;

// Reports supported USB braille displays as they come and go: those plugged
// in at start from start(), later ones from a thread of its own that follows
// udev's hot-plug events.
class VBrailleUsbMonitor : public QObject
{
    Q_OBJECT
public:
    // USB "vendor:product", as the kernel's idVendor and idProduct give them,
    // to the brltty driver code.
    static const std::map<QString, QString> SUPPORTED_DISPLAYS;
    // How long the monitor thread waits for an event before it looks at its
    // run flag again.
    static constexpr std::chrono::milliseconds WAIT{3000};

    explicit VBrailleUsbMonitor(QObject* parent, std::chrono::milliseconds wait = WAIT);
    ~VBrailleUsbMonitor() override;

    void start();

signals:
    void brailleDisplayConnected(QString driverName, QString devicePath);
    void brailleDisplayRemoved(QString devicePath);

protected:
    // Within reach of a subclass that watches whether the thread has ended.
    std::shared_ptr<std::thread> thread;

private:
    void processDevice(udev_device* device, bool initial);
    void monitorDevices();

    struct udev* udev;
    udev_monitor* monitor = nullptr;
    // Readable once the destructor wants the thread to end, so that it need
    // not sit out its wait.
    int wakeDescriptor = -1;
    std::chrono::milliseconds wait;
    std::set<QString> knownDisplays;
    std::atomic<bool> running{false};
};
