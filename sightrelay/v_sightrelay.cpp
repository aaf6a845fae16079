#include "v_sightrelay.h"

#include "battery/v_battery_controller.h"
#include "peripheral/v_halvex_peripheral.h"
#include "platform/v_device_path.h"
#include "records/v_log_text.h"
#include "v_debian_version.h"
#include "v_disk_manager.h"
#include "v_http_api_server.h"
#include "v_led_indicator.h"
#include "v_package_query.h"
#include "v_server_settings.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegExp>
#include <QStandardPaths>
#include <QTimer>
#include <cstdlib>
#include <stdexcept>

namespace
{
const char* const SOUND_FILE = "/home/pi/tessary/data/sound.raw";
// The package's sound, for a device that carries none of its own.
const char* const PACKAGED_SOUND_FILE = "/usr/share/sightrelay/alarm.raw";
const char* const SEND_LOGS_FLAG_FILE = "/home/pi/sendLogs.txt";
const char* const SYNC_SCRIPT = "/usr/local/bin/sync_packages.sh";
const char* const INSTALL_SCRIPT = "/usr/local/bin/update_recognition_module.sh";
// Each package query has its own 30 seconds, so the three queries of an update check can take up
// to 90 seconds together.
constexpr int QUERY_WAIT_MS = 30000;
constexpr int SYNC_RETRY_MS = 10000;

// The constants above hold paths as they are on the device; each use passes through here so that
// VDevicePath decides which file is opened.
QString devicePath(const char* path)
{
    return VDevicePath::resolve(QString::fromLatin1(path));
}

// Every character a Debian version may hold: epoch, upstream version and
// revision.
const QString VERSION_CHARACTERS = QStringLiteral("[A-Za-z0-9\\.\\+~:\\-]");

// The first capture of `pattern` in `text`, searched from its start.
QString capture(const QString& pattern, const QString& text)
{
    QRegExp expression(pattern);
    if (expression.indexIn(text) < 0 || expression.captureCount() < 1)
        return QString();
    return expression.cap(1);
}

QString installedVersionIn(const QString& status)
{
    // In QRegExp a dot matches line ends too, so the greedy start makes the last matching line
    // win. The line end after the version rejects output cut off inside it: "Version: 1.4.2-1"
    // gives 1.4.2-1 only once its line is complete.
    return capture(QStringLiteral(".*Version: (") + VERSION_CHARACTERS + QStringLiteral("+)\n"),
                   status);
}

// The one-line description of `version` in the records apt-cache shows, one
// per version, separated by empty lines: the first "Description: " line after
// the record's "Version: " line. Empty when no record of that version has one.
QString descriptionIn(const QString& show, const QString& version)
{
    // Whole lines are compared, so version 1.2 does not pick the record of 1.2.1.
    const QString versionLine = QStringLiteral("Version: ") + version;
    const QString descriptionField = QStringLiteral("Description: ");
    bool inRecord = false;
    // Only complete lines count: a last line without its line end is cut off.
    const QVector<QStringRef> lines = show.splitRef(QLatin1Char('\n'));
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QStringRef& line = lines.at(i);
        if (line.isEmpty())
            inRecord = false;
        else if (line == versionLine)
            inRecord = true;
        else if (inRecord && line.startsWith(descriptionField) &&
                 line.size() > descriptionField.size())
            return line.mid(descriptionField.size()).toString();
    }
    return QString();
}
} // namespace

const QString VSightRelay::PACKAGE_FOR_UPDATE_NAME = QStringLiteral("recognition-module-meta");

VSightRelay::VSightRelay(const QString& applicationName, uint deviceNumber,
                         const std::chrono::milliseconds& hideTextTime, uint httpPort,
                         const QString& textLogDirectory, const QString& clientXmppPassword,
                         const QString& logArchivePath,
                         const std::vector<double>& calibrationVoltages,
                         const std::vector<double>& calibrationLevels)
    : VRecognitionModuleBase(deviceNumber, applicationName, 512, QString(), 16000, hideTextTime,
                             clientXmppPassword, logArchivePath)
    , telemetryTimer(new QTimer(this))
    , settings(new VServerSettings(this))
    , httpServer(
          new VHttpApiServer(httpPort == 0 ? std::nullopt : std::optional<uint>(httpPort), this))
    , diskManager(new VDiskManager(textLogDirectory, this))
    , ledIndicator(std::make_shared<VLedIndicator>())
    , batteryController(
          std::make_shared<VBatteryController>(calibrationVoltages, calibrationLevels))
    , updateProcess(new QProcess(this))
    , installProcess(new QProcess(this))
    , syncRetryTimer(new QTimer(this))
{
    telemetryTimer->setInterval(3000);
    syncRetryTimer->setInterval(SYNC_RETRY_MS);
    syncRetryTimer->setSingleShot(true);
    syncRetryTimer->setTimerType(Qt::CoarseTimer);
    connect(syncRetryTimer, &QTimer::timeout, this, &VSightRelay::startUpdateProcess);
    diskManager->minFreeSpacePercent = settings->minFreeSpacePercent();
    setLogServer(settings->logServerUrl(), settings->logServerUserName(),
                 settings->logServerPassword());

    connect(telemetryTimer, &QTimer::timeout, this, &VSightRelay::updateTelemetry);
    using S = VHttpApiServer;
    connect(httpServer, &S::clearTexts, this, &VSightRelay::onClearTexts);
    connect(httpServer, &S::removeLastPhrase, this, &VSightRelay::onRemoveLastPhrase);
    connect(httpServer, &S::addNewText, this, &VSightRelay::onAddNewText);
    connect(httpServer, &S::currentPushToRecognizeReceived, this, &VSightRelay::onPushToRecognize);
    connect(httpServer, &S::currentUseDemoModeReceived, this, &VSightRelay::onUseDemoModeChanged);
    connect(httpServer, &S::currentSaveSoundReceived, this, &VSightRelay::onSaveSoundChanged);
    connect(httpServer, &S::currentEnableOnlineChatReceived, this,
            &VSightRelay::onEnableOnlineChatChanged);
    connect(httpServer, &S::currentEnableOnlineChatCommentsReceived, this,
            &VSightRelay::onEnableOnlineChatCommentsChanged);
    connect(httpServer, &S::activeMicrophoneChanged, this, &VSightRelay::onActiveMicrophoneChanged);
    connect(httpServer, &S::fontsScaleChanged, this, &VSightRelay::onFontsScaleChanged);
    connect(httpServer, &S::saveVoltage, this, &VSightRelay::onSaveVoltage);
    connect(updateProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &VSightRelay::onUpdateFinished);
    connect(installProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &VSightRelay::onInstallFinished);
}

VSightRelay::~VSightRelay()
{
    // The timer is a child object, deleted by the QObject base after the battery and LED members
    // are gone, so it is stopped while they still exist.
    telemetryTimer->stop();
}

// Reads the hardware and the settings first and registers the values before the base class starts,
// so that it starts with its parameters known. Telemetry and the package sync come last, since
// both report through the base class.
void VSightRelay::start(bool advertise)
{
    const uchar level = getPowerLevel();
    currentPowerLevel = level == 255 ? 0 : level;
    ledIndicator->setBatteryLevel(currentPowerLevel);
    ledIndicator->setWiFiConnected(currentWiFiIpAddress() != 0);
    // Clearing both inputs of the shared connection LED turns it off, whatever an earlier process
    // left on the pin.
    ledIndicator->setHalvexConnected(false);
    ledIndicator->setBrailleDisplayConnected(false);
    httpServer->setHalvexConnected(false);

    // This query waits for dpkg, for up to 30 seconds, and holds up start() meanwhile; later
    // checks go through VPackageQuery.
    const QString installed = getInstalledVersion();
    qDebug().noquote() << "Installed software version: " + installed;
    registerInitialParameters(currentPowerLevel, QFileInfo::exists(devicePath(SEND_LOGS_FLAG_FILE)),
                              settings->minFreeSpacePercent(), false, 1.0, false, false,
                              settings->brailleDisplayMacAddress(), settings->brailleDisplayName(),
                              settings->getConnectionsCount(), true,
                              settings->installUpdatesAutomatically(), 1, false, false, installed,
                              QString(), QString(), settings->lastSendLogTime());
    VRecognitionModuleBase::start(advertise);
    telemetryTimer->start();
    startUpdateProcess();
}

uchar VSightRelay::getPowerLevel() const
{
    return batteryController->getBatteryLevel();
}

// --- Periodic refresh ---

void VSightRelay::updateTelemetry()
{
    // The base class hears of a value only when it differs from the last one, while the LEDs are
    // written on every tick, so a pin whose write failed is tried again three seconds later.
    const uchar level = getPowerLevel();
    if (level != currentPowerLevel) {
        currentPowerLevel = level;
        setPowerLevel(level);
    }
    const quint32 ip = currentWiFiIpAddress();
    if (ip != currentIpAddress) {
        qDebug().noquote() << "New IP Address: " + QHostAddress(ip).toString();
        currentIpAddress = ip;
        setCurrentIpAddress(ip);
    }
    ledIndicator->setBatteryLevel(level);
    ledIndicator->setWiFiConnected(ip != 0);
}

// --- Hooks of the node ---

void VSightRelay::processAlarmRequest()
{
    QString path = devicePath(SOUND_FILE);
    if (!QFileInfo::exists(path))
        path = devicePath(PACKAGED_SOUND_FILE);
    if (!QFileInfo::exists(path)) {
        qDebug() << "Sound file was not found";
        return;
    }
    QFile sound(path);
    if (!sound.open(QIODevice::ReadOnly)) {
        qDebug() << "Failed to open sound file";
        return;
    }
    const QByteArray samples = sound.readAll();
    playSound(reinterpret_cast<const short*>(samples.constData()), uint(samples.size() / 2));
    qDebug() << "Sound was sent for playing";
}

void VSightRelay::processIdentificationRequest() {}

bool VSightRelay::processSetMinFreeSpaceRequest(uchar percent)
{
    // The disk manager gets the limit only after it was stored, so a refused or failed change
    // leaves both as they were. 99 is accepted, 100 is not.
    if (percent > 99 || !settings->setMinFreeSpacePercent(percent))
        return false;
    diskManager->minFreeSpacePercent = percent;
    return true;
}

bool VSightRelay::otherPeripheralsAreKnown()
{
    return !settings->smartCaneAddress().isNull() || !settings->audioModuleAddress().isNull();
}

void VSightRelay::processBrailleDisplaySet(quint64 address, const QString& name)
{
    settings->setBrailleDisplayMacAddress(address);
    settings->setBrailleDisplayName(name);
}

void VSightRelay::processNewAudioModuleAddressReceived(const QBluetoothAddress& address)
{
    settings->setAudioModuleAddress(address);
}

void VSightRelay::processBrailleDisplayRemoved(quint64 address)
{
    // Only the remembered display is forgotten; removing another one must not erase the stored
    // address and name.
    if (settings->brailleDisplayMacAddress() != address)
        return;
    settings->setBrailleDisplayMacAddress(0);
    settings->setBrailleDisplayName(QString());
}

void VSightRelay::processBrailleInput(const QString& text)
{
    // Braille input goes to the HTTP server and out through sendText(), but is not shown again on
    // the display. Text in processUserTextReceived() goes to the server and the display, and text
    // in onAddNewText() to the display and sendText().
    httpServer->addNewUserText(text);
    sendText(text);
}

void VSightRelay::processCurrentBrailleInputTextChanged(const QString& text)
{
    httpServer->setCurrentBrailleInputText(text);
}

void VSightRelay::processSendLogsRequest(bool sendLogs)
{
    settings->setSendLogs(sendLogs);
}

void VSightRelay::processSetInstallUpdatesAutomaticallyRequested(bool value)
{
    settings->setInstallUpdatesAutomatically(value);
}

void VSightRelay::processLogsSent()
{
    settings->setLogsJustSent();
}

void VSightRelay::processHalvexConnected()
{
    ledIndicator->setHalvexConnected(true);
    httpServer->setHalvexConnected(true);
    // The new count is stored before it is published; if that fails the old count is published, so
    // the reported number does not run ahead of the stored one.
    setConnectionsCount(settings->increaseConnectionsCount());
}

void VSightRelay::processHalvexDisconnected()
{
    ledIndicator->setHalvexConnected(false);
    httpServer->setHalvexConnected(false);
}

void VSightRelay::processBrlttyStarted(bool started)
{
    ledIndicator->setBrailleDisplayConnected(started);
}

void VSightRelay::processGattError()
{
    emit exitAfterError();
}

// --- Hooks of the recognition module ---

bool VSightRelay::processSetUseExternalMicrophoneRequested(bool value)
{
    // The two sides use opposite terms: the server's flag is true for the microphone array, so a
    // request for the external microphone, true, is passed on as false.
    // onActiveMicrophoneChanged() negates it in the other direction.
    httpServer->setActiveMicrophone(!value);
    return true;
}

bool VSightRelay::processSetPushToRecognizeRequested(bool value)
{
    httpServer->setPushToRecognize(value);
    return true;
}

bool VSightRelay::processSetFontsScaleRequested(double value)
{
    httpServer->setFontsScale(value);
    return true;
}

bool VSightRelay::processSetUseDemoModeRequested(bool value)
{
    httpServer->setUseDemoMode(value);
    return true;
}

bool VSightRelay::processSetSaveSoundRequested(bool value)
{
    httpServer->setSaveSound(value);
    return true;
}

bool VSightRelay::processSetEnableOnlineChatRequested(bool value)
{
    httpServer->setOnlineChatEnabled(value);
    return true;
}

bool VSightRelay::processSetEnableOnlineChatCommentsRequested(bool value)
{
    httpServer->setOnlineChatCommentsEnabled(value);
    return true;
}

void VSightRelay::processNewSmartCaneAddressReceived(const QBluetoothAddress& address)
{
    settings->setSmartCaneAddress(address);
}

void VSightRelay::processUserTextReceived(const QString& text)
{
    httpServer->addNewUserText(text);
    showBrailleText(text);
}

void VSightRelay::processClearScreen()
{
    httpServer->clearScreen();
}

// --- The recognition application's side ---

void VSightRelay::onClearTexts()
{
    qDebug() << "Texts on Braille display were cleared";
    clearTextsOnBrailleDisplay();
}

void VSightRelay::onRemoveLastPhrase()
{
    qDebug() << "Removing last phrase...";
    removeLastPhraseOnBrailleDisplay();
    // The command travels as ordinary text. Each backslash is doubled in the source, so the text
    // itself begins with two.
    sendText(QStringLiteral("\\\\remove_last_phrase"));
}

void VSightRelay::onAddNewText(QString text)
{
    showBrailleText(text);
    sendText(text);
}

void VSightRelay::onFontsScaleChanged(double newScale)
{
    qDebug().noquote() << "New fonts scale: " + QString::number(newScale);
    setFontsScale(newScale);
}

void VSightRelay::onActiveMicrophoneChanged(bool usingMicrophoneArray)
{
    qDebug().noquote() << "Use external microphone received: " +
                              VLogText::boolean(!usingMicrophoneArray);
    setUseExternalMicrophone(!usingMicrophoneArray);
}

void VSightRelay::onPushToRecognize(bool value)
{
    qDebug().noquote() << "Push to recognize received: " + VLogText::boolean(value);
    setPushToRecognize(value);
}

void VSightRelay::onUseDemoModeChanged(bool value)
{
    qDebug().noquote() << "Use demo mode received: " + VLogText::boolean(value);
    setUseDemoMode(value);
}

void VSightRelay::onSaveSoundChanged(bool value)
{
    qDebug().noquote() << "Save sound received: " + VLogText::boolean(value);
    setSaveSound(value);
}

void VSightRelay::onEnableOnlineChatChanged(bool value)
{
    qDebug().noquote() << "Enable online chat received: " + VLogText::boolean(value);
    setOnlineChatEnabled(value);
}

void VSightRelay::onEnableOnlineChatCommentsChanged(bool value)
{
    qDebug().noquote() << "Enable online chat comments received: " + VLogText::boolean(value);
    setOnlineChatCommentsEnabled(value);
}

void VSightRelay::onSaveVoltage()
{
    double voltage = 0;
    try {
        // getVoltage() reports a failure by an exception, so no sample is written then, rather
        // than a false 0.
        voltage = batteryController->getVoltage();
    } catch (const std::exception&) {
        qDebug() << "Failed to save voltage";
        return;
    }
    saveVoltageSample(voltage);
}

void VSightRelay::saveVoltageSample(double voltage)
{
    // The name is chosen at the first sample and kept, so later samples of this run go to the same
    // file, even after a failed open. The seconds in the name tell the files of different runs
    // apart.
    if (!voltageFile) {
        const QDir documents(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        const QString name =
            QStringLiteral("voltage-%1.txt").arg(QDateTime::currentSecsSinceEpoch());
        voltageFile = std::make_shared<QFile>(documents.absoluteFilePath(name));
        qDebug().noquote() << "File for voltage: " + voltageFile->fileName();
    }
    // A fresh user has no documents folder yet.
    QDir().mkpath(QFileInfo(*voltageFile).absolutePath());
    if (!voltageFile->open(QIODevice::Append | QIODevice::Text)) {
        qDebug() << "Failed to open file for saving voltage";
        return;
    }
    // Six significant digits and a space: 3.7 stays 3.7 and 3.71234567 becomes 3.71235, one after
    // the other on a single line.
    voltageFile->write((QString::number(voltage, 'g', 6) + QLatin1Char(' ')).toUtf8());
    voltageFile->close();
    qDebug() << "Voltage saved";
}

// --- Software update ---

void VSightRelay::startUpdateProcess()
{
    qDebug() << "Starting repository update...";
    updateProcess->start(devicePath(SYNC_SCRIPT), QStringList());
}

void VSightRelay::onUpdateFinished(int exitCode, QProcess::ExitStatus)
{
    if (exitCode == 0) {
        qDebug() << "Repository updated";
        checkForUpdates();
        return;
    }
    qDebug() << "Failed to update repository";
    // Tried again after 10 seconds for as long as the script reports failure; a success schedules
    // no further run.
    syncRetryTimer->start();
}

QString VSightRelay::getInstalledVersion() const
{
    // Works without the event loop. After the time limit the program is killed and what it printed
    // so far is still examined; without a complete version line the result is empty.
    QProcess query;
    query.start(QStringLiteral("dpkg"), {QStringLiteral("-s"), PACKAGE_FOR_UPDATE_NAME});
    if (!query.waitForFinished(QUERY_WAIT_MS))
        query.kill();
    return installedVersionIn(QString::fromUtf8(query.readAllStandardOutput()));
}

void VSightRelay::checkForUpdates()
{
    // Each answer starts the next query, because the later step needs the earlier result. Passing
    // this object as context makes it the parent of the queries, so they are deleted with it and
    // their lambdas are not called afterwards.
    qDebug() << "Checking for software updates...";
    VPackageQuery::ask(QStringLiteral("dpkg"), {QStringLiteral("-s"), PACKAGE_FOR_UPDATE_NAME},
                       QUERY_WAIT_MS, this, [this](const QString& status) {
                           const QString installed = installedVersionIn(status);
                           VPackageQuery::ask(QStringLiteral("apt-cache"),
                                              {QStringLiteral("policy"), PACKAGE_FOR_UPDATE_NAME},
                                              QUERY_WAIT_MS, this,
                                              [this, installed](const QString& policy) {
                                                  onCandidateKnown(installed, policy);
                                              });
                       });
}

void VSightRelay::onCandidateKnown(const QString& installed, const QString& policy)
{
    // A candidate given as (none) does not match, as parentheses are not among the version
    // characters, and the check ends here.
    const QString candidate = capture(
        QStringLiteral(".*Candidate:\\s+(") + VERSION_CHARACTERS + QStringLiteral("+)\n"), policy);
    if (candidate.isEmpty())
        return;
    // An empty installed version, from a package that is not installed or a query that failed,
    // skips the comparison, so any candidate counts as an update. Equal versions end the check.
    if (!installed.isEmpty() && VDebianVersion::compare(installed, candidate) >= 0)
        return;
    VPackageQuery::ask(QStringLiteral("apt-cache"),
                       {QStringLiteral("show"), PACKAGE_FOR_UPDATE_NAME}, QUERY_WAIT_MS, this,
                       [this, installed, candidate](const QString& show) {
                           // Without a description nothing is offered or installed, even when
                           // updates are automatic.
                           const QString description = descriptionIn(show, candidate);
                           if (description.isEmpty())
                               return;
                           // Read when the last answer arrives, so a change made while the queries
                           // ran is respected.
                           if (!settings->installUpdatesAutomatically()) {
                               setUpdateStatus(VHalvexPeripheral::UpdateAvailable, installed,
                                               candidate, description);
                               return;
                           }
                           if (processInstallUpdateRequested())
                               setUpdateStatus(VHalvexPeripheral::InstallationRunning, installed,
                                               QString(), QString());
                       });
}

bool VSightRelay::processInstallUpdateRequested()
{
    // Serves both requested and automatic installations. The script runs in the background, so the
    // result true says nothing about its outcome, which arrives in onInstallFinished().
    installProcess->start(devicePath(INSTALL_SCRIPT), QStringList());
    return true;
}

void VSightRelay::onInstallFinished(int exitCode, QProcess::ExitStatus)
{
    if (exitCode == 0) {
        qDebug() << "Update successfully finished";
        // This process still runs the code loaded before the update, so it ends here, inside the
        // event loop. std::exit() does not unwind the stack: destructors of local objects do not
        // run.
        std::exit(0);
    }
    qDebug() << "Update failed";
    // Asked anew, since a failed installation may still have changed the package; the status then
    // names the version dpkg reports now.
    VPackageQuery::ask(QStringLiteral("dpkg"), {QStringLiteral("-s"), PACKAGE_FOR_UPDATE_NAME},
                       QUERY_WAIT_MS, this, [this](const QString& status) {
                           setUpdateStatus(VHalvexPeripheral::InstallationFailed,
                                           installedVersionIn(status), QString(), QString());
                       });
}
