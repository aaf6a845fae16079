/*
 * Pairs braille displays and speakers through BlueZ, keeps brltty matched to the display in use,
 * and looks for new devices from a thread of its own. One `state` value serialises the pairing
 * work: requests to add or remove are refused unless it is Idle, except a removal that cancels the
 * display being added, and the scanning thread pauses until it is Idle again. An operation starts
 * in requestPairing, is answered by onPairingFinished, onPairingError or the overdue timer, and
 * finishes in endOperation. What the thread finds comes back as queued calls. Whether brltty runs
 * follows from usbDisplayConnected, scanWanted and activeDisplay, so these must be up to date
 * before it is started.
 */
#include "bluetooth/v_bluetooth_manager.h"

#include "audio/v_audio_manager.h"
#include "bluetooth/v_classic_radio.h"
#include "bluetooth/v_pairing_agent_adaptor.h"
#include "platform/v_device_path.h"
#include "records/v_log_text.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QDebug>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <grp.h>
#include <utility>

namespace
{
constexpr int INQUIRY_LENGTH = 8;
constexpr int MAX_INQUIRY_RESPONSES = 255;
constexpr std::chrono::milliseconds PAUSED_SCAN_PAUSE{500};
constexpr std::chrono::milliseconds INQUIRY_ERROR_PAUSE{300};

const QString BRLTTY = QStringLiteral("/sbin/brltty");
const QString BLUEZ_SERVICE = QStringLiteral("org.bluez");
const char* const BRLAPI_GROUP = "brlapi";
const QString AUDIO_CONNECTION_SCRIPT = QStringLiteral("/usr/local/bin/connect_audio_device.sh");
// onAudioConnectionFinished looks for this text in the script's standard output and takes exit
// code 0 alone for a failure, so the script and this constant have to change together.
const QByteArray AUDIO_CONNECTION_SUCCESS = QByteArrayLiteral("Connection successful");

// The first supported model whose name the device's name contains.
const std::pair<const QString, std::pair<QString, QString>>* supportedModel(const QString& name)
{
    // The map is walked in key order and the result points into it, so it stays valid while the
    // program runs. A device named "Focus 40 BT 123" yields the "Focus 40 BT" entry; a name
    // without a listed model yields null, which callers must check.
    for (const auto& entry : VBluetoothManager::SUPPORTED_DISPLAYS) {
        if (name.contains(entry.first))
            return &entry;
    }
    return nullptr;
}

// A child's output is logged a line at a time, once the line is whole: a
// read may end anywhere in a line. What is left when the child has ended is
// logged then; a line longer than this is logged in pieces of it.
constexpr qint64 MAX_OUTPUT_LINE = 4096;

// Each pass of the loop consumes what it logs, so it ends once only an unfinished line is left.
// `kept` receives the raw bytes, blank lines and line ends included, while the log gets trimmed
// text.
void logOutput(QProcess* process, QProcess::ProcessChannel channel, QByteArray* kept = nullptr)
{
    // canReadLine, bytesAvailable and readLine all work on the current read channel, so it has to
    // be chosen before them.
    process->setReadChannel(channel);
    const bool ended = process->state() == QProcess::NotRunning;
    while (process->canReadLine() || process->bytesAvailable() >= MAX_OUTPUT_LINE ||
           (ended && process->bytesAvailable() > 0)) {
        const QByteArray line = process->readLine(MAX_OUTPUT_LINE);
        if (kept)
            kept->append(line);
        const QString text = QString::fromLocal8Bit(line).trimmed();
        if (!text.isEmpty())
            qDebug().noquote() << VLogText::outside(text);
    }
}
} // namespace

VBluetoothManager::VBluetoothManager(const QString& applicationName,
                                     const QBluetoothAddress& uartAdapterAddress,
                                     const QBluetoothAddress& usbAdapterAddress, QObject* parent)
    : VBluetoothManager(applicationName, uartAdapterAddress, usbAdapterAddress, Timing(), parent)
{
}

VBluetoothManager::VBluetoothManager(const QString& applicationName,
                                     const QBluetoothAddress& uartAdapterAddress,
                                     const QBluetoothAddress& usbAdapterAddress,
                                     const Timing& timing, QObject* parent)
    : QObject(parent)
    , uartAdapterAddress(uartAdapterAddress)
    , timing(timing)
    , brlttyProcess(new QProcess(this))
    , uartAdapter(new QBluetoothLocalDevice(uartAdapterAddress, this))
    , usbAdapter(new QBluetoothLocalDevice(usbAdapterAddress, this))
    , brailleAdapter(usbAdapter)
    , pairingAgent(new VPairingAgentAdaptor(this))
    , audioManager(std::make_shared<VAudioManager>(applicationName))
    , audioConnectionProcess(new QProcess(this))
    , adapters(VClassicRadio::create())
    , pairingTimer(new QTimer(this))
    , pairingRetryTimer(new QTimer(this))
    , brlttyRestartTimer(new QTimer(this))
    , nextRestartPause(timing.firstRestartPause)
{
    // Displays are paired on the UART adapter only when it is the system's default one; with any
    // other default they stay on the USB adapter, which the initializer list has set.
    const QBluetoothAddress defaultAdapter = adapters->defaultAdapter();
    qDebug().noquote() << QStringLiteral("Default adapter for brltty: ") +
                              defaultAdapter.toString();
    if (defaultAdapter == uartAdapterAddress)
        brailleAdapter = uartAdapter;
    qDebug().noquote() << QStringLiteral("Braille pairing adapter: ") +
                              brailleAdapter->address().toString();

    pairingTimer->setSingleShot(true);
    pairingTimer->setInterval(int(timing.pairingWait.count()));
    connect(pairingTimer, &QTimer::timeout, this, &VBluetoothManager::onPairingOverdue);
    pairingRetryTimer->setSingleShot(true);
    connect(pairingRetryTimer, &QTimer::timeout, this, &VBluetoothManager::onPairingRetryDue);
    brlttyRestartTimer->setSingleShot(true);
    connect(brlttyRestartTimer, &QTimer::timeout, this, &VBluetoothManager::onBrlttyRestartDue);

    // The scanning thread emits this signal while the manager lives on the main thread, so Qt
    // queues the call and the slot may use the adapters.
    connect(this, &VBluetoothManager::deviceDiscovered, this,
            &VBluetoothManager::onDeviceDiscovered);
    connect(brlttyProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &VBluetoothManager::onBrlttyFinished);
    connect(brlttyProcess, &QProcess::started, this, &VBluetoothManager::onBrlttyStarted);
    connect(brlttyProcess, &QProcess::errorOccurred, this, &VBluetoothManager::onBrlttyError);
    connect(brlttyProcess, &QProcess::readyReadStandardError, this,
            &VBluetoothManager::onNewStderrOfBrltty);
    connect(brlttyProcess, &QProcess::readyReadStandardOutput, this,
            &VBluetoothManager::onNewStdoutOfBrltty);
    // Both adapters share the same slots, which tell them apart by sender(); calling those slots
    // directly would leave them without a sender to compare.
    for (QBluetoothLocalDevice* adapter : {uartAdapter, usbAdapter}) {
        connect(adapter, &QBluetoothLocalDevice::error, this, &VBluetoothManager::onPairingError);
        connect(adapter, &QBluetoothLocalDevice::pairingFinished, this,
                &VBluetoothManager::onPairingFinished);
    }
    connect(audioConnectionProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &VBluetoothManager::onAudioConnectionFinished);
    connect(audioConnectionProcess, &QProcess::errorOccurred, this,
            &VBluetoothManager::onAudioConnectionError);
    connect(audioConnectionProcess, &QProcess::readyReadStandardOutput, this,
            &VBluetoothManager::onNewStdoutOfAudioConnection);
    connect(audioConnectionProcess, &QProcess::readyReadStandardError, this,
            &VBluetoothManager::onNewStderrOfAudioConnection);

    registerPairingAgent();
}

// brltty is stopped without an announcement. scanWanted is cleared before the join because the
// thread's loop ends only when it sees that, and a std::thread destroyed while still joinable
// would terminate the program. An inquiry under way is finished first, so destruction can take
// that long.
VBluetoothManager::~VBluetoothManager()
{
    stopBrltty(false);
    if (scanWanted || thread) {
        scanWanted = false;
        if (thread && thread->joinable())
            thread->join();
    }
}

void VBluetoothManager::registerPairingAgent()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // BlueZ forgets its agents when it ends; a BlueZ started again on the
    // same bus gets the agent anew.
    if (!bluezWatch) {
        bluezWatch = new QDBusServiceWatcher(BLUEZ_SERVICE, bus,
                                             QDBusServiceWatcher::WatchForRegistration, this);
        connect(bluezWatch, &QDBusServiceWatcher::serviceRegistered, this,
                &VBluetoothManager::registerPairingAgent);
    }
    // When BlueZ comes back, the path is normally still held by this object, and registering it a
    // second time would fail; it is exported again only if a failed registration took it off the
    // bus.
    if (bus.objectRegisteredAt(AGENT_PATH) != this &&
        !bus.registerObject(AGENT_PATH, this, QDBusConnection::ExportAdaptors)) {
        qDebug() << "Failed to register adaptor for pairing";
        return;
    }
    QDBusMessage registration = QDBusMessage::createMethodCall(
        BLUEZ_SERVICE, QStringLiteral("/org/bluez"), QStringLiteral("org.bluez.AgentManager1"),
        QStringLiteral("RegisterAgent"));
    registration.setArguments(
        {QVariant::fromValue(QDBusObjectPath(AGENT_PATH)), QStringLiteral("KeyboardDisplay")});
    // Each call gets its own number, captured by its reply handler. If request 1 fails after a
    // restarted BlueZ was sent request 2, 1 no longer equals the counter and the agent's path
    // stays on the bus.
    const quint64 attempt = ++agentRegistrations;
    // Answered later, so that a slow daemon does not hold up the node's start.
    auto* reply = new QDBusPendingCallWatcher(bus.asyncCall(registration), this);
    connect(reply, &QDBusPendingCallWatcher::finished, this,
            [this, attempt](QDBusPendingCallWatcher* watcher) {
                watcher->deleteLater();
                if (!watcher->isError())
                    return;
                qDebug() << "Failed to register agent";
                qDebug().noquote() << watcher->error().message();
                // Nobody is to reach an agent that BlueZ does not know; a
                // later registration that is under way keeps it.
                if (attempt == agentRegistrations)
                    QDBusConnection::systemBus().unregisterObject(AGENT_PATH);
            });
}

// One stored PIN serves all models and takes precedence over the factory one. `model` has to be a
// key of SUPPORTED_DISPLAYS, as supportedModel returns it, since at() throws for anything else.
QString VBluetoothManager::pinCode(const QString& model) const
{
    return QSettings().value(PIN_SETTING, SUPPORTED_DISPLAYS.at(model).second).toString();
}

// Calling this while a scan is wanted does nothing. brltty is stopped for the length of the scan
// unless it serves a USB display; stopScan brings it back.
void VBluetoothManager::startScan()
{
    if (scanWanted)
        return;
    // stopScan does not wait for the thread, so the last one is joined here before it is replaced.
    // The caller blocks until that thread has noticed the cleared flag.
    if (thread) {
        thread->join();
        thread.reset();
    }
    // A scan that cannot inquire would only take brltty away.
    if (adapters->deviceId(uartAdapterAddress) < 0) {
        qDebug() << "No Bluetooth adapter for inquiries: no scan";
        return;
    }
    // Set before the thread starts, because a thread that found the flag cleared would leave its
    // loop at once.
    scanWanted = true;
    if (!usbDisplayConnected)
        stopBrltty();
    thread = std::make_shared<std::thread>(&VBluetoothManager::scaningThread, this);
}

void VBluetoothManager::stopScan()
{
    if (!scanWanted)
        return;
    // Only the flag is cleared, so this returns without waiting for an inquiry under way. It has
    // to come before the activation, which does not start brltty while a scan is wanted.
    scanWanted = false;
    if (activeDisplay != 0)
        activateBrailleDisplay(activeDisplay, activeDisplayName);
}

void VBluetoothManager::scaningThread()
{
    // The thread opens a radio of its own, as `adapters` belongs to the main thread.
    const std::unique_ptr<VClassicRadio> radio = VClassicRadio::create();
    const int device = radio->deviceId(uartAdapterAddress);
    if (device < 0)
        return;
    std::chrono::milliseconds inquiryRetryPause = timing.firstInquiryRetryPause;
    bool inquiryFailing = false;
    while (scanWanted) {
        // While something is being paired or unpaired the thread makes no inquiry and reads no
        // names; it looks again every 500 ms.
        if (state != Idle) {
            std::this_thread::sleep_for(PAUSED_SCAN_PAUSE);
            continue;
        }
        std::map<QString, QString> sinks;
        audioManager->listSinks(sinks, true);
        if (!sinks.empty()) {
            // Asked on the main thread, where the adapters live; handed over
            // in a container Qt shares between threads.
            QVariantMap speakers;
            for (const auto& [address, description] : sinks)
                speakers.insert(address, description);
            QMetaObject::invokeMethod(this, "reportPairedSpeakers", Qt::QueuedConnection,
                                      Q_ARG(QVariantMap, speakers));
        }

        // The radio stays open from one round to the next and is opened here only at the start or
        // after a failed inquiry has closed it.
        if (!radio->isOpen() && !radio->open(device)) {
            qDebug() << "hci_open_dev failed";
            // Not at once again: a device that cannot be opened now will not
            // be in the next microsecond either.
            std::this_thread::sleep_for(INQUIRY_ERROR_PAUSE);
            continue;
        }
        const std::optional<QList<QBluetoothAddress>> found =
            radio->inquiry(device, INQUIRY_LENGTH, MAX_INQUIRY_RESPONSES);
        if (!found) {
            // An adapter that cannot inquire at all fails every time: said
            // once, and asked ever less often.
            if (!inquiryFailing)
                qDebug() << "hci_inquiry error";
            inquiryFailing = true;
            radio->close();
            pauseWhileScanWanted(inquiryRetryPause);
            // With the default timing, failures in a row are followed by pauses of 300, 600, 1200
            // ms and so on up to 19200, then 30000, since 38400 exceeds the longest pause.
            inquiryRetryPause = std::min(inquiryRetryPause * 2, timing.longestInquiryRetryPause);
            continue;
        }
        // One inquiry that works, even one that finds nobody, resets both values: the next failure
        // is logged again and waits only the first pause.
        inquiryFailing = false;
        inquiryRetryPause = timing.firstInquiryRetryPause;
        if (found->isEmpty())
            continue;
        if (!scanWanted)
            break;
        for (const QBluetoothAddress& address : *found) {
            // Reading names takes the radio for one device after another, so a pairing request or
            // the end of the scan drops the remaining addresses; a later inquiry can find them
            // again.
            if (state != Idle || !scanWanted)
                break;
            const std::optional<QString> name = radio->readRemoteName(address);
            if (!name)
                qDebug() << "failed to read remote bluetooth name";
            else
                emit deviceDiscovered(address.toString(), *name);
        }
        if (state != Idle)
            std::this_thread::sleep_for(PAUSED_SCAN_PAUSE);
    }
    radio->close();
}

void VBluetoothManager::pauseWhileScanWanted(std::chrono::milliseconds pause) const
{
    // In steps, so that a scan stopped meanwhile ends its thread soon.
    constexpr std::chrono::milliseconds STEP{100};
    // A pause of 250 ms is slept as 100, 100 and 50 ms, with scanWanted checked before each step.
    for (std::chrono::milliseconds left = pause; left.count() > 0 && scanWanted; left -= STEP)
        std::this_thread::sleep_for(std::min(left, STEP));
}

// Runs on the main thread, queued by the scanning thread. It is called anew in each round that
// finds sinks, so speakerFound repeats for the same speaker and receivers must cope with
// duplicates.
void VBluetoothManager::reportPairedSpeakers(const QVariantMap& sinks)
{
    for (auto sink = sinks.cbegin(); sink != sinks.cend(); ++sink) {
        const QBluetoothAddress speaker(sink.key());
        // A key that is no Bluetooth address parses to a null one and is skipped, as is a sink
        // that the USB adapter has not paired.
        if (speaker.isNull() ||
            usbAdapter->pairingStatus(speaker) == QBluetoothLocalDevice::Unpaired)
            continue;
        VFoundBluetoothDevice found;
        found.name = sink.value().toString();
        found.address = speaker;
        found.paired = true;
        found.active = false;
        found.discovered = true;
        found.type = VFoundBluetoothDevice::Speaker;
        emit speakerFound(found);
    }
}

// The name alone decides the kind: one that contains a supported model is a braille display, and
// everything else is reported as a speaker. Each kind is looked up on the adapter it would be
// paired on.
void VBluetoothManager::onDeviceDiscovered(QString address, QString name)
{
    VFoundBluetoothDevice found;
    found.name = name;
    found.address = QBluetoothAddress(address);
    found.discovered = true;
    if (supportedModel(name)) {
        found.paired =
            brailleAdapter->pairingStatus(found.address) != QBluetoothLocalDevice::Unpaired;
        // activeDisplay is set as soon as a display is being added, so this is also true for one
        // whose pairing has not been answered yet.
        found.active = found.address.toUInt64() == activeDisplay;
        found.type = VFoundBluetoothDevice::BrailleDisplay;
        emit brailleDisplayFound(found);
        return;
    }
    found.paired = usbAdapter->pairingStatus(found.address) != QBluetoothLocalDevice::Unpaired;
    found.active = false;
    found.type = VFoundBluetoothDevice::Speaker;
    emit speakerFound(found);
}

// Callers set `state` first. The operation is recorded and its timer started before the request
// goes out, because a failure can be reported inside the call: onPairingError would not recognise
// its sender otherwise, and a timer started afterwards would run for an operation already over.
void VBluetoothManager::requestPairing(QBluetoothLocalDevice* adapter, quint64 address,
                                       QBluetoothLocalDevice::Pairing pairing)
{
    operationAdapter = adapter;
    operationAddress = QBluetoothAddress(address);
    pairingTimer->start();
    adapter->requestPairing(operationAddress, pairing);
}

// Common end of every operation, successful or not. With operationAdapter null, a late answer
// matches no sender and is ignored, and with `state` Idle the scanning thread goes on and new
// requests are accepted. activeDisplay is left alone, so callers can still use it.
void VBluetoothManager::endOperation()
{
    pairingTimer->stop();
    pairingRetryTimer->stop();
    operationAdapter = nullptr;
    operationAddress = QBluetoothAddress();
    state = Idle;
}

// True means only that pairing was begun. The outcome comes later: brltty starts for the display,
// or brailleDisplayPairingFailed is emitted. Until then brltty keeps serving the display used
// before.
bool VBluetoothManager::addBrailleDisplay(quint64 address, const QString& name)
{
    if (state != Idle)
        return false;
    const auto* model = supportedModel(name);
    if (!model)
        return false;
    state = PairingDisplay;
    // The agent needs the PIN before the request goes out, since BlueZ may ask for it as soon as
    // pairing begins.
    pairingAgent->pinCode = pinCode(model->first);
    // Recorded first: BlueZ may answer before the request returns.
    displayBeforeAdd = activeDisplay;
    displayNameBeforeAdd = activeDisplayName;
    // A display added again after a canceled pairing is wanted now; left marked, it would be
    // unpaired by onPairingFinished the moment it paired.
    if (canceledDisplay == address)
        canceledDisplay = 0;
    activeDisplayName = name;
    activeDisplay = address;
    pairingAttempts = 1;
    requestPairing(brailleAdapter, address, QBluetoothLocalDevice::AuthorizedPaired);
    return true;
}

bool VBluetoothManager::removeBrailleDisplay(quint64 address)
{
    // The display being added may be removed at any point of its pairing, also during the pause
    // between two attempts; every other removal needs an idle manager.
    if (state == PairingDisplay && address == activeDisplay) {
        cancelDisplayPairing();
        return true;
    }
    if (state != Idle)
        return false;
    // The display in use is given up before BlueZ is asked, so brltty no longer holds it while it
    // is unpaired and no restart finds it.
    if (address == activeDisplay) {
        activeDisplay = 0;
        activeDisplayName.clear();
        // A USB display keeps brltty.
        if (!usbDisplayConnected)
            stopBrltty();
    }
    state = UnpairingDisplay;
    requestPairing(brailleAdapter, address, QBluetoothLocalDevice::Unpaired);
    return true;
}

// Pairing is the first of two steps: once it is authorized, onPairingFinished runs the audio
// connection script, and `state` stays PairingSpeaker until that script ends.
bool VBluetoothManager::addSpeaker(quint64 address, const QString&)
{
    if (state != Idle)
        return false;
    state = PairingSpeaker;
    requestPairing(usbAdapter, address, QBluetoothLocalDevice::AuthorizedPaired);
    return true;
}

bool VBluetoothManager::removeSpeaker(quint64 address)
{
    if (state != Idle)
        return false;
    state = UnpairingSpeaker;
    requestPairing(usbAdapter, address, QBluetoothLocalDevice::Unpaired);
    qDebug() << "UNPAIRING_SPEAKER";
    return true;
}

void VBluetoothManager::onPairingFinished(QBluetoothAddress address,
                                          QBluetoothLocalDevice::Pairing pairing)
{
    qDebug().noquote() << QStringLiteral("Pairing finished for address: ") + address.toString() +
                              QStringLiteral(" status: ") + VLogText::enumerator(pairing);
    // Checked ahead of the operation filter, because the pairing that finishes late was canceled
    // and is no longer the operation on record.
    if (pairing != QBluetoothLocalDevice::Unpaired && sender() == brailleAdapter &&
        address.toUInt64() == canceledDisplay) {
        unpairCanceledDisplay();
        return;
    }
    // Both adapters may be the same one, and BlueZ reports on devices that
    // other programs pair: only the answer to this manager's request counts.
    if (sender() != operationAdapter || address != operationAddress)
        return;
    switch (pairing) {
    case QBluetoothLocalDevice::Unpaired:
        if (state == UnpairingDisplay || state == UnpairingSpeaker)
            endOperation();
        break;
    // Paired without authorization is not the end of the operation: its timer goes on, and without
    // a further answer the attempt counts as overdue.
    case QBluetoothLocalDevice::Paired:
        break;
    case QBluetoothLocalDevice::AuthorizedPaired:
        if (state == PairingDisplay) {
            endOperation();
            // During a scan the new display is only remembered as activeDisplay; stopScan starts
            // brltty for it.
            if (address.toUInt64() == activeDisplay && !scanWanted)
                activateBrailleDisplay(activeDisplay, activeDisplayName);
        } else if (state == PairingSpeaker) {
            // BlueZ has answered, so its time limit must not cut off the script that follows.
            pairingTimer->stop();
            // Output left from an earlier speaker could hold the success text and make this
            // connection look successful.
            audioConnectionOutput.clear();
            audioConnectionProcess->start(VDevicePath::resolve(AUDIO_CONNECTION_SCRIPT),
                                          {address.toString(), usbAdapter->address().toString()});
        }
        break;
    }
}

void VBluetoothManager::onPairingError(QBluetoothLocalDevice::Error error)
{
    qDebug().noquote() << QStringLiteral("Error: ") + VLogText::enumerator(error);
    // The signal names no device, so the adapter is all there is to compare. Without an operation
    // operationAdapter is null and nothing matches.
    if (sender() == operationAdapter)
        pairingFailed();
}

void VBluetoothManager::pairingFailed()
{
    switch (state) {
    case PairingDisplay:
        pairingTimer->stop();
        // With the defaults, a failed first attempt is followed by 1000 << 0 = 1000 ms, a failed
        // second by 1000 << 1 = 2000 ms, and the third failure gives up. `state` stays
        // PairingDisplay in between, so other requests are refused and the scan stays paused.
        if (pairingAttempts < timing.pairingAttempts) {
            // A display that is still waking up pairs at a later attempt; one
            // that refuses the PIN never does.
            pairingRetryTimer->start(int(timing.pairingRetryPause.count())
                                     << (pairingAttempts - 1));
        } else {
            qDebug().noquote() << QStringLiteral("Braille display could not be paired: ") +
                                      QBluetoothAddress(activeDisplay).toString();
            endDisplayPairing();
        }
        break;
    case Idle:
        break;
    default:
        // The operation failed; the display in use stays in use.
        endOperation();
        break;
    }
}

// Silence is treated like a reported error: for a display it uses up one attempt, for any other
// operation it is the end.
void VBluetoothManager::onPairingOverdue()
{
    qDebug() << "No answer to the pairing request";
    pairingFailed();
}

void VBluetoothManager::onPairingRetryDue()
{
    if (state != PairingDisplay || activeDisplay == 0)
        return;
    // Counted before the request, because a failure reported inside it is at once compared with
    // the attempts allowed.
    ++pairingAttempts;
    requestPairing(brailleAdapter, activeDisplay, QBluetoothLocalDevice::AuthorizedPaired);
    qDebug() << "Trying to pair Braille display again...";
}

void VBluetoothManager::cancelDisplayPairing()
{
    qDebug().noquote() << QStringLiteral("Pairing of the Braille display canceled: ") +
                              QBluetoothAddress(activeDisplay).toString();
    // Saved first, since endDisplayPairing puts the previous display back into activeDisplay.
    canceledDisplay = activeDisplay;
    endDisplayPairing();
    // Qt cannot cancel a pairing under way; it finishes it and reports it,
    // and the display is unpaired then.
    state = UnpairingDisplay;
    requestPairing(brailleAdapter, canceledDisplay, QBluetoothLocalDevice::Unpaired);
}

void VBluetoothManager::unpairCanceledDisplay()
{
    // The removal's own request may still be under way, made while the
    // display was not paired yet; it is made again. Another request that runs
    // is not cut short.
    if (state == UnpairingDisplay && operationAddress.toUInt64() == canceledDisplay)
        endOperation();
    // canceledDisplay stays set on this path, so a further report that the display was paired
    // comes here again.
    if (state != Idle) {
        qDebug() << "A canceled Braille display was paired: it stays paired";
        return;
    }
    state = UnpairingDisplay;
    // The mark is cleared as the address is taken, so a pairing reported after this one is not
    // undone a second time.
    requestPairing(brailleAdapter, std::exchange(canceledDisplay, 0),
                   QBluetoothLocalDevice::Unpaired);
}

// Used both when the attempts are used up and when a removal cancels them. If display B fails
// while A was in use, A is restored and the signal carries B, A and A's name; it is emitted last,
// so receivers already find A as the active display.
void VBluetoothManager::endDisplayPairing()
{
    // Kept for the signal, as activeDisplay is overwritten below.
    const quint64 failed = activeDisplay;
    endOperation();
    activeDisplay = displayBeforeAdd;
    activeDisplayName = displayNameBeforeAdd;
    displayBeforeAdd = 0;
    displayNameBeforeAdd.clear();
    // The user reads on the display they had, as soon as it can be had.
    if (activeDisplay != 0 && !scanWanted)
        activateBrailleDisplay(activeDisplay, activeDisplayName);
    emit brailleDisplayPairingFailed(failed, activeDisplay, activeDisplayName);
}

void VBluetoothManager::onAudioConnectionFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (state != PairingSpeaker)
        return;
    // Both channels are drained before the verdict: the success text may sit in a last line
    // without a line end, which is read only once the process has ended.
    onNewStdoutOfAudioConnection();
    onNewStderrOfAudioConnection();
    const bool success = exitStatus == QProcess::NormalExit && exitCode == 0 &&
                         audioConnectionOutput.contains(AUDIO_CONNECTION_SUCCESS);
    endOperation();
    qDebug().noquote() << QStringLiteral("Audio connection finished with status: ") +
                              VLogText::boolean(success);
}

void VBluetoothManager::onAudioConnectionError(QProcess::ProcessError error)
{
    // A script that never started sends no finished signal, so its operation has to be ended here.
    // After a crash finished does follow, and onAudioConnectionFinished ends the operation.
    if (error != QProcess::FailedToStart || state != PairingSpeaker)
        return;
    qDebug().noquote() << QStringLiteral("Audio connection script did not start: ") +
                              audioConnectionProcess->errorString();
    endOperation();
    qDebug().noquote() << QStringLiteral("Audio connection finished with status: ") +
                              VLogText::boolean(false);
}

bool VBluetoothManager::activateBrailleDisplay(quint64 address, const QString& name)
{
    // A display chosen anew gets brltty at once, whatever the last one did.
    nextRestartPause = timing.firstRestartPause;
    return activateDisplay(address, name);
}

// Returns false and changes nothing when the name holds no supported model or the display is not
// paired. True means the display was chosen, not that brltty runs: during a scan, or beside a USB
// display, it is only remembered.
bool VBluetoothManager::activateDisplay(quint64 address, const QString& name)
{
    const auto* model = supportedModel(name);
    if (!model || brailleAdapter->pairingStatus(QBluetoothAddress(address)) ==
                      QBluetoothLocalDevice::Unpaired)
        return false;
    if (!usbDisplayConnected)
        stopBrltty();
    activeDisplayName = name;
    activeDisplay = address;
    if (!scanWanted && !usbDisplayConnected)
        startBrltty(QStringLiteral("bluetooth:") + QBluetoothAddress(address).toString().toLower(),
                    model->second.first);
    return true;
}

void VBluetoothManager::activateUsbBrailleDisplay()
{
    startBrltty(QStringLiteral("usb:"), usbDisplayDriver);
}

// The USB display takes brltty over at once, even during a scan. The Bluetooth display stays in
// activeDisplay and gets brltty back when the USB one goes.
void VBluetoothManager::setConnectedUsbBrailleDisplay(const QString& driverName)
{
    usbDisplayDriver = driverName;
    usbDisplayConnected = true;
    nextRestartPause = timing.firstRestartPause;
    stopBrltty();
    activateUsbBrailleDisplay();
}

void VBluetoothManager::setDisconnectedUsbBrailleDisplay()
{
    // Cleared before the activation, which starts no brltty for a Bluetooth display while this is
    // set.
    usbDisplayConnected = false;
    stopBrltty();
    if (!scanWanted && activeDisplay != 0)
        activateBrailleDisplay(activeDisplay, activeDisplayName);
}

// -n keeps brltty in the foreground and -e sends its log to standard error. A brltty that detached
// itself would look to QProcess like one that ended, and would be restarted again and again.
QStringList VBluetoothManager::createBrlttyArguments(const QString& device, const QString& driver)
{
    // brltty's own table, wherever the node runs: it turns typed dots into
    // characters.
    return {QStringLiteral("-n"), QStringLiteral("-e"),
            QStringLiteral("-d"), device,
            QStringLiteral("-b"), driver,
            QStringLiteral("-t"), QStringLiteral("/etc/brltty/Text/ru.ttb"),
            QStringLiteral("-A"), brlapiParameters()};
}

QString VBluetoothManager::brlapiParameters()
{
    // Whoever reaches BrlAPI sees what the user reads and types: only root,
    // which the node runs as, and the members of Debian's brlapi group, on
    // the local socket alone. brltty refuses every client when it is told of
    // a group the system lacks.
    const QString users = ::getgrnam(BRLAPI_GROUP)
                              ? QStringLiteral("user:root+group:") + QLatin1String(BRLAPI_GROUP)
                              : QStringLiteral("user:root");
    // On a system with the group this gives "auth=user:root+group:brlapi,host=:0". The group is
    // looked up at each start, so a change to it counts from brltty's next start.
    return QStringLiteral("auth=") + users + QStringLiteral(",host=:0");
}

void VBluetoothManager::startBrltty(const QString& device, const QString& driver)
{
    // A restart still pending would otherwise fire later and replace the brltty started here.
    brlttyRestartTimer->stop();
    if (brlttyProcess->state() != QProcess::NotRunning)
        stopBrltty();
    // The clock runs from the request to start, and onBrlttyFinished reads it to tell a quick end
    // from a long run.
    brlttyRunTime.start();
    brlttyProcess->start(VDevicePath::resolve(BRLTTY), createBrlttyArguments(device, driver),
                         QIODevice::ReadWrite);
}

// Blocks the caller until brltty is gone. With the default timing the three waits, for the start,
// the end and the kill, can add up to about 90 s. The announcement is made even if brltty was not
// running.
void VBluetoothManager::stopBrltty(bool announce)
{
    brlttyRestartTimer->stop();
    if (brlttyProcess->state() != QProcess::NotRunning) {
        // The waits below deliver QProcess signals from within, so onBrlttyFinished and
        // onBrlttyError run before this method returns; the flag keeps them from scheduling a
        // restart.
        stoppingBrltty = true;
        // Until brltty runs, the child is still a copy of this program, whose
        // handler would take the signal for a request to end the program.
        if (brlttyProcess->state() == QProcess::Starting)
            brlttyProcess->waitForStarted(int(timing.stopWait.count()));
        // brltty ignores the request while its driver waits for a display
        // that went out of range, and loses one that comes while it starts,
        // as it does when a display goes right after it was chosen. One whose
        // start failed is not running by now: there is nothing to wait for.
        const QDeadlineTimer deadline(timing.stopWait);
        bool ended = brlttyProcess->state() == QProcess::NotRunning;
        while (!ended && !deadline.hasExpired()) {
            brlttyProcess->terminate();
            // The last wait is cut to what is left of the deadline. waitForFinished also returns
            // false for a process that is no longer running, hence the second look at its state.
            ended = brlttyProcess->waitForFinished(int(
                        std::min<qint64>(timing.stopRepeat.count(), deadline.remainingTime()))) ||
                    brlttyProcess->state() == QProcess::NotRunning;
        }
        if (!ended) {
            qDebug() << "brltty did not end: killing it";
            brlttyProcess->kill();
            brlttyProcess->waitForFinished(int(timing.stopWait.count()));
        }
        stoppingBrltty = false;
    }
    if (announce)
        emit brlttyStarted(false);
}

void VBluetoothManager::onBrlttyStarted()
{
    emit brlttyStarted(true);
}

void VBluetoothManager::onBrlttyFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qDebug().noquote() << QStringLiteral("brltty finished: ") + QString::number(exitCode) +
                              QStringLiteral(" ") + VLogText::enumerator(exitStatus);
    onNewStdoutOfBrltty();
    onNewStderrOfBrltty();
    // stopBrltty makes its own announcement and its caller decides what runs next.
    if (stoppingBrltty)
        return;
    emit brlttyStarted(false);
    // With the defaults, a brltty that ran for 5000 ms is started again at once and the pause goes
    // back to 1000 ms; one that ended after 200 ms has to wait.
    if (brlttyRunTime.isValid() && brlttyRunTime.elapsed() >= timing.quickEnd.count()) {
        nextRestartPause = timing.firstRestartPause;
        restartBrltty();
    } else {
        restartBrlttyLater();
    }
}

void VBluetoothManager::onBrlttyError(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart)
        return;
    qDebug().noquote() << QStringLiteral("brltty did not start: ") + brlttyProcess->errorString();
    // One that was being stopped is not wanted any more.
    if (!stoppingBrltty)
        restartBrlttyLater();
}

void VBluetoothManager::restartBrlttyLater()
{
    // Without a USB display, and with a scan running or no Bluetooth display chosen, there is
    // nothing to start brltty for.
    if (!usbDisplayConnected && (scanWanted || activeDisplay == 0))
        return;
    // The current pause is used and the next one doubled: 1000, 2000, 4000, 8000, 16000, then
    // 30000 ms, as 32000 exceeds the longest. A run that is long enough or a display chosen anew
    // starts the row again.
    const std::chrono::milliseconds pause = nextRestartPause;
    nextRestartPause = std::min(nextRestartPause * 2, timing.longestRestartPause);
    qDebug().noquote() << QStringLiteral(
                              "brltty ended right after its start: starting it again in ") +
                              QString::number(pause.count()) + QStringLiteral(" ms");
    brlttyRestartTimer->start(int(pause.count()));
}

void VBluetoothManager::onBrlttyRestartDue()
{
    brlttyRestartTimer->stop();
    restartBrltty();
}

// Decides anew which display brltty serves, as that may have changed during the pause. It calls
// activateDisplay rather than activateBrailleDisplay, which would reset the growing pause. A
// Bluetooth display no longer paired is not started again.
void VBluetoothManager::restartBrltty()
{
    if (usbDisplayConnected)
        activateUsbBrailleDisplay();
    else if (!scanWanted && activeDisplay != 0)
        activateDisplay(activeDisplay, activeDisplayName);
}

void VBluetoothManager::onNewStdoutOfBrltty()
{
    logOutput(brlttyProcess, QProcess::StandardOutput);
}

void VBluetoothManager::onNewStderrOfBrltty()
{
    logOutput(brlttyProcess, QProcess::StandardError);
}

// Keeps a copy of the output for onAudioConnectionFinished to search. Standard error is only
// logged, so the success text counts on standard output alone.
void VBluetoothManager::onNewStdoutOfAudioConnection()
{
    logOutput(audioConnectionProcess, QProcess::StandardOutput, &audioConnectionOutput);
}

void VBluetoothManager::onNewStderrOfAudioConnection()
{
    logOutput(audioConnectionProcess, QProcess::StandardError);
}
