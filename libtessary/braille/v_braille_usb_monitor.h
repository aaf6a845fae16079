#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>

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
    VBrailleUsbMonitor(const VBrailleUsbMonitor&) = delete;
    VBrailleUsbMonitor& operator=(const VBrailleUsbMonitor&) = delete;

    void start();

signals:
    void brailleDisplayConnected(QString driverName, QString devicePath);
    void brailleDisplayRemoved(QString devicePath);

protected:
    std::shared_ptr<QThread> thread;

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
