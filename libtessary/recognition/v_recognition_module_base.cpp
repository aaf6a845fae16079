/*
 * Connects the recognition module's logic with its BLE adapter in both directions. A request from
 * the adapter arrives as a signal; its slot logs the value, asks the matching process method, and
 * stores the value in the adapter only if that method returns true. The plain setters go the other
 * way and hand a value to the adapter without asking. registerInitialParameters fills the adapter
 * with the starting values, and after start a timer keeps the Ethernet state up to date.
 */
#include "recognition/v_recognition_module_base.h"

#include "recognition/v_recognition_module_ble_adapter.h"
#include "records/v_log_text.h"

#include <QDebug>
#include <QTimer>

// The base class takes the adapter in its constructor, so it is made in the initializer list;
// getBleAdapter later casts the base's pointer back to it.
VRecognitionModuleBase::VRecognitionModuleBase(uint deviceNumber, const QString& applicationName,
                                               uint firstAudioValue, const QString& audioDevice,
                                               uint secondAudioValue,
                                               const std::chrono::milliseconds& hideTextTime,
                                               const QString& clientXmppPassword,
                                               const QString& logArchivePath)
    : VHalvexBase(new VRecognitionModuleBleAdapter(deviceNumber, clientXmppPassword, nullptr),
                  deviceNumber, applicationName, firstAudioValue, audioDevice, secondAudioValue,
                  hideTextTime, true, true, QBluetoothAddress(), QBluetoothAddress(),
                  logArchivePath, QString())
    , ethernetTimer(new QTimer(this))
{
    // Only sets the period of five seconds; the timer does not run until start is called.
    ethernetTimer->setInterval(5000);
    connect(ethernetTimer, &QTimer::timeout, this, &VRecognitionModuleBase::checkEthernetStatus);

    using A = VRecognitionModuleBleAdapter;
    using B = VRecognitionModuleBase;
    // Usable here because the base class constructor has already run.
    A* adapter = getBleAdapter();
    connect(adapter, &A::setUseExternalMicrophoneRequested, this,
            &B::onSetUseExternalMicrophoneRequested);
    connect(adapter, &A::setPushToRecognizeRequested, this, &B::onSetPushToRecognizeRequested);
    connect(adapter, &A::setFontsScaleRequested, this, &B::onSetFontsScaleRequested);
    connect(adapter, &A::setUseDemoModeRequested, this, &B::onSetUseDemoModeRequested);
    connect(adapter, &A::setSaveSoundRequested, this, &B::onSetSaveSoundRequested);
    connect(adapter, &A::setEnableOnlineChatRequested, this, &B::onSetEnableOnlineChatRequested);
    connect(adapter, &A::setEnableOnlineChatCommentsRequested, this,
            &B::onSetEnableOnlineChatCommentsRequested);
    // The last three signals bring data or a command rather than a setting, so their slots write
    // no value back to the adapter.
    connect(adapter, &A::smartCaneAddressGot, this, &B::onSmartCaneAddressGot);
    connect(adapter, &A::userTextReceived, this, &B::onUserTextReceived);
    connect(adapter, &A::clearScreenReceived, this, &B::onClearScreenReceived);
}

void VRecognitionModuleBase::start(bool advertise)
{
    // The first check comes five seconds after this call, not at once. Until then the adapter
    // keeps the Ethernet state that registerInitialParameters gave it.
    ethernetTimer->start();
    VHalvexBase::start(advertise);
}

VRecognitionModuleBleAdapter* VRecognitionModuleBase::getBleAdapter() const
{
    // The cast is not checked at run time. It holds because the constructor hands the base class
    // an adapter of exactly this type, and it would break if `peripheral` were ever set to another
    // kind.
    return static_cast<VRecognitionModuleBleAdapter*>(peripheral);
}

// Many neighbouring parameters share a type, such as useDemoMode and saveSound or the three
// strings about versions and updates, so the compiler does not notice swapped arguments.
void VRecognitionModuleBase::registerInitialParameters(
    uchar powerLevel, bool sendLogs, uchar minFreeSpacePercent, bool useExternalMicrophone,
    double fontsScale, bool useDemoMode, bool saveSound, quint64 brailleDisplayAddress,
    const QString& brailleDisplayName, ushort connectionsCount, bool pushToRecognize,
    bool installUpdatesAutomatically, uchar updateStatus, bool onlineChatEnabled,
    bool onlineChatCommentsEnabled, const QString& installedVersion,
    const QString& availableVersion, const QString& updateMessage,
    const QDateTime& lastLogsSendTime)
{
    // The base class takes the braille display's name before its address, the reverse of the order
    // in this method's own parameters.
    VHalvexBase::registerInitialParameters(brailleDisplayName, brailleDisplayAddress, QString(), 0,
                                           installUpdatesAutomatically, updateStatus,
                                           installedVersion, availableVersion, updateMessage,
                                           sendLogs, lastLogsSendTime);
    VRecognitionModuleBleAdapter* adapter = getBleAdapter();
    // The adapter calls from here on pass false as their second argument, except the last, which
    // passes true as the setters for single values do. Keep that call last when adding another.
    adapter->setPowerLevel(powerLevel, false);
    adapter->setMinFreeSpace(minFreeSpacePercent, false);
    adapter->setCurrentPushToRecognize(pushToRecognize, false);
    adapter->setCurrentFontsScale(fontsScale, false);
    adapter->setCurrentUseDemoMode(useDemoMode, false);
    adapter->setCurrentSaveSound(saveSound, false);
    adapter->setCurrentConnectionsCount(connectionsCount, false);
    // Read at this moment rather than passed in by the caller; checkEthernetStatus refreshes it
    // later.
    adapter->setEthernetConnected(ethernetConnected(), false);
    adapter->setOnlineChatEnabled(onlineChatEnabled, false);
    adapter->setOnlineChatCommentsEnabled(onlineChatCommentsEnabled, false);
    adapter->setCurrentUseExternalMicrophone(useExternalMicrophone, true);
}

// Like the setters after it, this does not call the process method, which is asked only about
// requests that come from the adapter.
void VRecognitionModuleBase::setUseExternalMicrophone(bool value)
{
    getBleAdapter()->setCurrentUseExternalMicrophone(value, true);
}

void VRecognitionModuleBase::setFontsScale(double value)
{
    getBleAdapter()->setCurrentFontsScale(value, true);
}

// The one setter here without a matching request slot: the count goes to the adapter, and no
// signal connected in the constructor asks to change it.
void VRecognitionModuleBase::setConnectionsCount(ushort value)
{
    getBleAdapter()->setCurrentConnectionsCount(value, true);
}

void VRecognitionModuleBase::setPushToRecognize(bool value)
{
    getBleAdapter()->setCurrentPushToRecognize(value, true);
}

void VRecognitionModuleBase::setUseDemoMode(bool value)
{
    getBleAdapter()->setCurrentUseDemoMode(value, true);
}

void VRecognitionModuleBase::setSaveSound(bool value)
{
    getBleAdapter()->setCurrentSaveSound(value, true);
}

void VRecognitionModuleBase::setOnlineChatEnabled(bool value)
{
    getBleAdapter()->setOnlineChatEnabled(value, true);
}

void VRecognitionModuleBase::setOnlineChatCommentsEnabled(bool value)
{
    getBleAdapter()->setOnlineChatCommentsEnabled(value, true);
}

void VRecognitionModuleBase::sendText(const QString& text)
{
    getBleAdapter()->sendText(text);
}

void VRecognitionModuleBase::onSetUseExternalMicrophoneRequested(bool value)
{
    qDebug().noquote() << "Set use external microphone: " + VLogText::boolean(value);
    // The pattern of all the request slots: false from the process method refuses the request, and
    // the adapter's value is left alone. If push to recognize is off and a request to turn it on
    // is refused, this class leaves it off in the adapter. On true the value is stored here, so
    // the process method need not call the setter itself.
    if (processSetUseExternalMicrophoneRequested(value))
        getBleAdapter()->setCurrentUseExternalMicrophone(value, true);
}

void VRecognitionModuleBase::onSetPushToRecognizeRequested(bool value)
{
    qDebug().noquote() << "New 'push to recognize': " + VLogText::boolean(value);
    if (processSetPushToRecognizeRequested(value))
        getBleAdapter()->setCurrentPushToRecognize(value, true);
}

void VRecognitionModuleBase::onSetFontsScaleRequested(double value)
{
    // QString::number keeps six significant digits, so 1.23456789 is logged as 1.23457, while the
    // process method and the adapter get the full value.
    qDebug().noquote() << "New fonts scale from BLE: " + QString::number(value);
    if (processSetFontsScaleRequested(value))
        getBleAdapter()->setCurrentFontsScale(value, true);
}

void VRecognitionModuleBase::onSetUseDemoModeRequested(bool value)
{
    qDebug().noquote() << "New Use Demo Mode: " + VLogText::boolean(value);
    if (processSetUseDemoModeRequested(value))
        getBleAdapter()->setCurrentUseDemoMode(value, true);
}

void VRecognitionModuleBase::onSetSaveSoundRequested(bool value)
{
    qDebug().noquote() << "New Save Sound: " + VLogText::boolean(value);
    if (processSetSaveSoundRequested(value))
        getBleAdapter()->setCurrentSaveSound(value, true);
}

void VRecognitionModuleBase::onSetEnableOnlineChatRequested(bool value)
{
    qDebug().noquote() << "New Enable Online Chat: " + VLogText::boolean(value);
    // The answer decides about this flag only; the chat comments have their own request and their
    // own process method, and neither slot changes the other's value.
    if (processSetEnableOnlineChatRequested(value))
        getBleAdapter()->setOnlineChatEnabled(value, true);
}

void VRecognitionModuleBase::onSetEnableOnlineChatCommentsRequested(bool value)
{
    qDebug().noquote() << "New Enable Online Chat Comments: " + VLogText::boolean(value);
    if (processSetEnableOnlineChatCommentsRequested(value))
        getBleAdapter()->setOnlineChatCommentsEnabled(value, true);
}

void VRecognitionModuleBase::onSmartCaneAddressGot(QBluetoothAddress address)
{
    qDebug().noquote() << "Smart cane mac address received: " + address.toString();
    // There is no answer to wait for: the address is handed on, and whatever follows from it is up
    // to the process method.
    processNewSmartCaneAddressReceived(address);
}

void VRecognitionModuleBase::onUserTextReceived(QString text)
{
    qDebug().noquote() << "User text: " + text;
    processUserTextReceived(text);
}

void VRecognitionModuleBase::checkEthernetStatus()
{
    // No earlier state is kept for comparison, so the adapter is given the current one on every
    // tick, whether it changed or not.
    getBleAdapter()->setEthernetConnected(ethernetConnected(), true);
}

void VRecognitionModuleBase::onClearScreenReceived()
{
    // Comes first, and its outcome does not matter to the next step: the braille display is
    // cleared in either case, so processClearScreen need not do that itself.
    processClearScreen();
    clearTextsOnBrailleDisplay();
}
