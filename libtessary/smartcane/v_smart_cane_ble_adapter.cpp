/*
 * Translates between the cane's state and the byte layouts of its Bluetooth LE characteristics.
 * Values written by the central are dispatched by UUID to parse methods, which check the size,
 * decode and emit a signal; the SOS list is also stored at that point. Setters bring new values in
 * from outside, store them and, if asked, announce a telemetry change, upon which appendTelemetry
 * can pack the stored members. A connection, a text subscription and a repeating timer each send
 * data without a request from the central.
 */
#include "smartcane/v_smart_cane_ble_adapter.h"

#include <QDebug>
#include <QLowEnergyCharacteristicData>
#include <QLowEnergyDescriptorData>
#include <QTimer>
#include <QtEndian>
#include <ctime>

namespace
{
// Lets the static definitions below be written as plain literals. A malformed text would give a
// null UUID and no error.
QBluetoothUuid uuid(const char* text)
{
    return QBluetoothUuid(QString::fromLatin1(text));
}

// The SMS text travels on the text stream as a control text: two
// backslashes and the letter s.
const QString SMS_TEXT_PREFIX = QStringLiteral("\\\\s");

constexpr int TIME_INTERVAL_MS = 5000;
constexpr int MAX_SOS_PHONES = 3;
constexpr int SOS_PHONE_SIZE = 6;
// The three numbers fill bytes 0 to 17, so the flags sit in byte 18 and a complete value is 19
// bytes long.
constexpr int SOS_FLAGS_OFFSET = MAX_SOS_PHONES * SOS_PHONE_SIZE;
constexpr int SOS_VALUE_SIZE = SOS_FLAGS_OFFSET + 1;
constexpr uchar LOW_NIBBLE = 0x0F;
// A Bluetooth address and an SOS number on the air are 48 bits.
constexpr quint64 LOW_48_BITS = 0xFFFFFFFFFFFFULL;

QLowEnergyCharacteristicData characteristicData(const QBluetoothUuid& uuid,
                                                QLowEnergyCharacteristic::PropertyTypes properties)
{
    QLowEnergyCharacteristicData data;
    data.setUuid(uuid);
    data.setProperties(properties);
    // A central switches notifications on by writing this descriptor, so a characteristic with
    // Notify needs one. Its two zero bytes mean that nobody has subscribed yet.
    if (properties & QLowEnergyCharacteristic::Notify)
        data.addDescriptor(QLowEnergyDescriptorData(
            QBluetoothUuid::ClientCharacteristicConfiguration, QByteArray(2, '\0')));
    return data;
}

// Puts the lowest byte first whatever the byte order of the machine: 300 becomes 2C 01 followed by
// six zero bytes.
QByteArray littleEndian64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// Needs six readable bytes at data; the caller checks the size. The loop starts at the highest
// byte, so 01 02 00 00 00 00 gives 0x0201, which is 513. The cast to uchar keeps a byte of 0x80 or
// more from being sign-extended over the bits already gathered.
quint64 readUInt48(const char* data)
{
    quint64 number = 0;
    for (int i = SOS_PHONE_SIZE - 1; i >= 0; --i)
        number = (number << 8) | uchar(data[i]);
    return number;
}

// The number of one SOS slot, 0 (an empty slot) for a text that is no number
// or a number too large for the slot: cut to 48 bits it would name another
// phone.
quint64 sosNumber(const QString& text)
{
    bool ok = false;
    // The whole text has to be a decimal number: 12a fails and leaves the slot empty. The largest
    // number that fits is 281474976710655.
    const quint64 number = text.toULongLong(&ok, 10);
    return ok && number <= LOW_48_BITS ? number : 0;
}
} // namespace

// These are built at run time while the program loads, so static initialisers in other source
// files can't count on finding them filled.
const QBluetoothUuid VSmartCaneBleAdapter::IMAGE_ID_CHARACTERISTIC_UUID =
    uuid("D25C8045-DD6B-4CFA-BB87-D6E292FB625B");
const QBluetoothUuid VSmartCaneBleAdapter::SET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID =
    uuid("6984DDC0-1A11-11EC-9621-0242AC130002");
const QBluetoothUuid VSmartCaneBleAdapter::GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID =
    uuid("6984E022-1A11-11EC-9621-0242AC130002");
const QBluetoothUuid VSmartCaneBleAdapter::SOS_PHONES_CHARACTERISTIC_UUID =
    uuid("C73E8099-19CA-4BC5-9668-A743A7896B33");
const QBluetoothUuid VSmartCaneBleAdapter::TIME_CHARACTERISTIC_UUID =
    uuid("2553499B-5565-4CAD-A072-EF17071A37B5");

// The quint16 cast selects the constructor for a 16-bit UUID. An id of 7 gives the name
// smart-cane-7.
VSmartCaneBleAdapter::VSmartCaneBleAdapter(uint id, QObject* parent)
    : VHalvexPeripheral(QStringLiteral("smart-cane-%1").arg(id), QBluetoothUuid(quint16(0x183B)),
                        parent)
    , timeTimer(new QTimer(this))
{
    // This sets the interval only; the timer starts with a connection and stops when the
    // connection ends.
    timeTimer->setInterval(TIME_INTERVAL_MS);

    using A = VSmartCaneBleAdapter;
    // Pairs each characteristic the central may write with its parser. The one that reports the
    // recognizing-objects mask is absent because it only notifies.
    const std::pair<QBluetoothUuid, void (A::*)(const QByteArray&)> handlers[] = {
        {IMAGE_ID_CHARACTERISTIC_UUID, &A::parseImageIdCharacteristic},
        {SET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID, &A::parseSetRecognizingObjectsCharacteristic},
        {SOS_PHONES_CHARACTERISTIC_UUID, &A::parseSosPhonesCharacteristic},
        {TIME_CHARACTERISTIC_UUID, &A::parseSetTimeCharacteristic},
    };
    // The member pointer is copied into the lambda because the table is a local array and is gone
    // when the constructor returns. A structured binding also can't be captured by its bare name
    // before C++20.
    for (const auto& [characteristic, parse] : handlers)
        addCharacteristicHandler(characteristic, [this, parse = parse](const QByteArray& value) {
            (this->*parse)(value);
        });

    // A connection and a text subscription are separate events, handled by separate slots. The SOS
    // list and the clock go with the first, the SMS text with the second.
    connect(this, &A::halvexConnected, this, &A::onHalvexConnected);
    connect(this, &A::halvexSubscribedForText, this, &A::onHalvexSubscribedForText);
    connect(timeTimer, &QTimer::timeout, this, &A::publishSystemTime);
    connect(this, &A::halvexDisconnected, timeTimer, &QTimer::stop);
}

// The flag is kept here because appendTelemetry reports it in byte 16; the base setter is not
// called.
void VSmartCaneBleAdapter::setInstallUpdatesAutomatically(bool value, bool notify)
{
    setAndPublish(installUpdatesAutomatically, value, notify);
}

void VSmartCaneBleAdapter::setUpdateStatus(uchar status, const QString& installedVersion,
                                           const QString& availableVersion, const QString& message,
                                           bool notify)
{
    // The copy is stored before the base is called, so a telemetry record built during that call
    // already holds the new status in byte 17.
    updateStatus = status;
    VHalvexPeripheral::setUpdateStatus(status, installedVersion, availableVersion, message, notify);
}

// Adds to the base's service description, so the base characteristics stay in place. The
// properties decide what a central can do with each value, and they have to agree with the
// handlers registered in the constructor.
QLowEnergyServiceData VSmartCaneBleAdapter::getServiceDescription() const
{
    QLowEnergyServiceData data = VHalvexPeripheral::getServiceDescription();
    const auto write = QLowEnergyCharacteristic::Write;
    const auto notify = QLowEnergyCharacteristic::Notify;
    data.addCharacteristic(characteristicData(IMAGE_ID_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(SET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID, write));
    data.addCharacteristic(characteristicData(GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID, notify));
    // There is no Notify here: the central learns of a changed list by reading it.
    data.addCharacteristic(
        characteristicData(SOS_PHONES_CHARACTERISTIC_UUID, QLowEnergyCharacteristic::Read | write));
    // The clock goes both ways: the central writes it to set the time, and the node notifies its
    // own time.
    data.addCharacteristic(characteristicData(TIME_CHARACTERISTIC_UUID, write | notify));
    return data;
}

// The base reads the record first, and the code here begins at offset 4. The fields are
// independent, so one record can raise several requests, in the order of their offsets. Nothing is
// stored here; the members change when the setters are called.
void VSmartCaneBleAdapter::parseConfigurationCharacteristic(const QByteArray& value)
{
    VHalvexPeripheral::parseConfigurationCharacteristic(value);

    // Each byte is read only when the record holds it; 0 asks for nothing.
    const auto byteAt = [&value](int offset) {
        return offset < value.size() ? uchar(value.at(offset)) : uchar(0);
    };
    // Three-state bytes: 1 asks for false, any other non-zero value for true.
    using Request = void (VSmartCaneBleAdapter::*)(bool);
    const auto threeState = [this, &byteAt](int offset, Request request) {
        if (const uchar byte = byteAt(offset))
            (this->*request)(byte != 1);
    };

    if (const uchar rangerField = byteAt(4))
        emit setRangerFieldRequested(rangerField);
    threeState(5, &VSmartCaneBleAdapter::setDebugModeRequested);
    // As 0 means no request, the volume travels one higher than meant: 1 asks for volume 0 and 51
    // for volume 50.
    if (const uchar volume = byteAt(6))
        emit setAudioVolumeRequested(uchar(volume - 1));
    // The speech speed needs both of its bytes; a record that ends between
    // them holds nothing further either.
    if (value.size() < 9)
        return;
    // The speed lies in bytes 7 and 8, low byte first: 2C 01 asks for 300.
    if (const ushort speed = qFromLittleEndian<quint16>(value.constData() + 7))
        emit setSpeechSpeedRequested(speed);
    if (const uchar voiceType = byteAt(9))
        emit setVoiceTypeRequested(voiceType);
    if (byteAt(10))
        emit clearAddedFacesRequested();
    if (byteAt(11))
        emit installUpdateRequested();
    threeState(12, &VSmartCaneBleAdapter::setInstallUpdatesAutomaticallyRequested);
    threeState(13, &VSmartCaneBleAdapter::setReadInstructionOnStartRequested);
    // One byte carries two buttons. 0x53 asks for function 3 on button 0 and function 5 on button
    // 1; a zero half leaves its button as it is.
    const uchar buttons = byteAt(14);
    if (buttons & LOW_NIBBLE)
        emit setButtonsFunctionsRequested(buttons & LOW_NIBBLE, 0);
    if (buttons >> 4)
        emit setButtonsFunctionsRequested(buttons >> 4, 1);
    threeState(15, &VSmartCaneBleAdapter::setSendingLogsRequested);
    if (byteAt(16))
        emit restorePreviousSoftwareVersionRequested();
    threeState(17, &VSmartCaneBleAdapter::setUseEmbeddedSpeakerRequested);
    if (const uchar function = byteAt(18))
        emit setButtonsFunctionsRequested(function, 2);
}

// Gives a central the current mask as soon as it subscribes, so that it needn't wait for the next
// change. The first descriptor byte is 1 when notifications are switched on, and the empty check
// has to come before it is read. Writes to other descriptors are passed over.
void VSmartCaneBleAdapter::descriptorWritten(const QBluetoothUuid& characteristic,
                                             const QBluetoothUuid& descriptor,
                                             const QByteArray& value)
{
    if (characteristic == GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID &&
        descriptor == QBluetoothUuid(QBluetoothUuid::ClientCharacteristicConfiguration) &&
        !value.isEmpty() && value.at(0) == 1)
        writeCharacteristic(GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID,
                            littleEndian64(recognizingObjects));
}

// Fills the cane's bytes 9 to 19 in place and leaves bytes 0 to 8 as the base wrote them. The last
// write goes to byte 19, so TELEMETRY_SIZE has to be at least 20.
void VSmartCaneBleAdapter::appendTelemetry(QByteArray& record)
{
    // The base hands over a full record; anything shorter is padded with
    // zeros rather than written past its end.
    if (record.size() < TELEMETRY_SIZE)
        record.append(QByteArray(TELEMETRY_SIZE - record.size(), '\0'));
    record[9] = char(currentRangerField);
    // Bit 0 is debug mode, bit 1 the embedded speaker and bits 2 to 5 the function of button 2.
    // Debug on, speaker off and function 5 give 1 + 0 + 20 = 21.
    record[10] = char((debugMode ? 0x01 : 0) | (useEmbeddedSpeaker ? 0x02 : 0) |
                      ((buttonsFunctions[2] & LOW_NIBBLE) << 2));
    record[11] = char(currentAudioVolume);
    // Takes bytes 12 and 13, low byte first as in the configuration record, so the next field
    // starts at 14.
    qToLittleEndian(quint16(currentSpeechSpeed), record.data() + 12);
    record[14] = char(currentVoiceType);
    record[15] = char(addedFacesCount);
    record[16] = char(installUpdatesAutomatically);
    record[17] = char(updateStatus);
    record[18] = char(readInstructionOnStart);
    // Same packing as byte 14 of the configuration record: functions 3 and 5 give 0x53. The masks
    // keep a larger function from spilling into the other button's half.
    record[19] =
        char((buttonsFunctions[0] & LOW_NIBBLE) | ((buttonsFunctions[1] & LOW_NIBBLE) << 4));
}

// The record has two slots of eight bytes, at offsets 0 and 8. Each is judged by itself, so a
// record may name only one module and the other raises no signal.
void VSmartCaneBleAdapter::parsePeripheralsAddresses(const QByteArray& value)
{
    // A record too short for an address reads as 0: no address given. The
    // bits above the 48 of an address must not make a null one look real.
    const QBluetoothAddress recognitionModule(readAddress(value, 0) & LOW_48_BITS);
    if (!recognitionModule.isNull())
        emit recognitionModuleAddressGot(recognitionModule);
    const QBluetoothAddress audioModule(readAddress(value, 8) & LOW_48_BITS);
    if (!audioModule.isNull())
        emit audioModuleAddressGot(audioModule);
}

// This setter and the similar ones below only store the value; it reaches the central when
// appendTelemetry next packs a record.
void VSmartCaneBleAdapter::setCurrentRangerField(uchar value, bool notify)
{
    setAndPublish(currentRangerField, value, notify);
}

void VSmartCaneBleAdapter::setDebugMode(bool value, bool notify)
{
    setAndPublish(debugMode, value, notify);
}

void VSmartCaneBleAdapter::setUseEmbeddedSpeaker(bool value, bool notify)
{
    setAndPublish(useEmbeddedSpeaker, value, notify);
}

void VSmartCaneBleAdapter::setCurrentAudioVolume(uchar value, bool notify)
{
    setAndPublish(currentAudioVolume, value, notify);
}

void VSmartCaneBleAdapter::setCurrentVoiceType(uchar value, bool notify)
{
    setAndPublish(currentVoiceType, value, notify);
}

void VSmartCaneBleAdapter::setCurrentSpeechSpeed(ushort value, bool notify)
{
    setAndPublish(currentSpeechSpeed, value, notify);
}

void VSmartCaneBleAdapter::setAddedFacesCount(uchar value, bool notify)
{
    setAndPublish(addedFacesCount, value, notify);
}

void VSmartCaneBleAdapter::setReadInstructionOnStart(bool value, bool notify)
{
    setAndPublish(readInstructionOnStart, value, notify);
}

void VSmartCaneBleAdapter::setButtonsFunctions(uchar function, uint index, bool notify)
{
    // The check has to come before the subscript, since operator[] of std::array makes none.
    if (index >= buttonsFunctions.size())
        return;
    setAndPublish(buttonsFunctions[index], function, notify);
}

// The mask is not part of the telemetry record, so it is written to its own characteristic. Set
// while disconnected, it is kept and sent when a central subscribes.
void VSmartCaneBleAdapter::setRecognizingObjects(qulonglong mask)
{
    recognizingObjects = mask;
    if (isConnected)
        writeCharacteristic(GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID, littleEndian64(mask));
}

void VSmartCaneBleAdapter::setSosPhones(const QStringList& phones)
{
    // A list shorter than three is taken whole. Without a connection it is only stored, and
    // onHalvexConnected sends it later.
    sosPhones = phones.mid(0, MAX_SOS_PHONES);
    if (isConnected)
        sendSosPhones();
}

// Writes the whole list each time, unused slots as zeros. For +79 and 112, byte 0 is 79, byte 6 is
// 112 and the flags are 1, because only slot 0 had a plus sign.
void VSmartCaneBleAdapter::sendSosPhones()
{
    QByteArray value(SOS_VALUE_SIZE, '\0');
    uchar flags = 0;
    for (int i = 0; i < qMin(sosPhones.size(), MAX_SOS_PHONES); ++i) {
        QString text = sosPhones.at(i);
        // A slot holds a bare number, so the plus sign is cut off and kept as the bit with the
        // slot's index.
        if (text.startsWith(QLatin1Char('+'))) {
            text.remove(0, 1);
            flags |= uchar(1 << i);
        }
        quint64 number = sosNumber(text);
        // Stores the lowest byte first and shifts the number down after each one, the layout that
        // readUInt48 takes apart.
        for (int b = 0; b < SOS_PHONE_SIZE; ++b, number >>= 8)
            value[i * SOS_PHONE_SIZE + b] = char(number & 0xFF);
    }
    value[SOS_FLAGS_OFFSET] = char(flags);
    writeCharacteristic(SOS_PHONES_CHARACTERISTIC_UUID, value);
}

// A text set while disconnected is kept and goes out when a central subscribes for text.
void VSmartCaneBleAdapter::setSmsText(const QString& text)
{
    smsText = text;
    if (isConnected)
        sendSmsText();
}

void VSmartCaneBleAdapter::sendSmsText()
{
    // An empty SMS text is sent as well; the prefix then travels alone.
    sendText(SMS_TEXT_PREFIX + smsText);
}

void VSmartCaneBleAdapter::publishSystemTime()
{
    // Seconds since the start of 1970. The value is widened as a signed number first, so a
    // negative time keeps its bit pattern in the 64 bits.
    writeCharacteristic(TIME_CHARACTERISTIC_UUID, littleEndian64(quint64(qint64(time(nullptr)))));
}

void VSmartCaneBleAdapter::onHalvexConnected()
{
    // Fills the readable characteristic at once, so that a central that reads it after connecting
    // gets the stored list.
    sendSosPhones();
    // The first clock value follows one interval later, after five seconds, and not at the moment
    // of connection.
    timeTimer->start();
}

void VSmartCaneBleAdapter::onHalvexSubscribedForText()
{
    // Sent on each subscription, so a central that subscribes late still gets the current text.
    sendSmsText();
}

void VSmartCaneBleAdapter::parseImageIdCharacteristic(const QByteArray& value)
{
    // The UUID has to be exactly 16 bytes in network byte order, unlike the little-endian numbers
    // of the other characteristics. Any other length gives a null id, and so do 16 zero bytes;
    // both end in the log message.
    const QUuid id = QUuid::fromRfc4122(value);
    if (!id.isNull())
        emit newImageIdGot(id);
    else
        qDebug().noquote() << "Failed to get UUID from characteristic of size " +
                                  QString::number(value.size());
}

void VSmartCaneBleAdapter::parseSetRecognizingObjectsCharacteristic(const QByteArray& value)
{
    // Bytes after the eighth are ignored. A mask of 0 is a valid request and is passed on. The
    // stored mask stays as it was until setRecognizingObjects is called.
    if (value.size() >= 8)
        emit setRecognizingObjectsRequested(qFromLittleEndian<quint64>(value.constData()));
    else
        qDebug().noquote() << "Failed to get recognizing objects from characteristic of size " +
                                  QString::number(value.size());
}

void VSmartCaneBleAdapter::parseSosPhonesCharacteristic(const QByteArray& value)
{
    // A shorter value holds no complete list. It is not taken for an empty
    // one, which would lose the numbers the user relies on in an emergency;
    // the central reads back the list the node keeps.
    if (value.size() < SOS_VALUE_SIZE) {
        sendSosPhones();
        return;
    }
    // The stored list is replaced before the signal goes out, so a receiver that calls
    // currentSosPhones sees the new numbers.
    sosPhones.clear();
    const uchar flags = uchar(value.at(SOS_FLAGS_OFFSET));
    for (int i = 0; i < MAX_SOS_PHONES; ++i) {
        const quint64 number = readUInt48(value.constData() + i * SOS_PHONE_SIZE);
        // Empty slots are left out and the list closes up: numbers in slots 0 and 2 become entries
        // 0 and 1. The plus flag is looked up by slot, not by place in the list.
        if (number == 0)
            continue;
        sosPhones.append((flags & (1 << i) ? QStringLiteral("+") : QString()) +
                         QString::number(number));
    }
    // Emitted for an empty list too, which is how a central clears the numbers.
    emit sosPhoneNumbersGot(sosPhones);
}

void VSmartCaneBleAdapter::parseSetTimeCharacteristic(const QByteArray& value)
{
    // A value under eight bytes is dropped without a signal or a log line. The node's clock is not
    // touched here; the receiver of the signal gets the bare number.
    if (value.size() >= 8)
        emit newTimestampGot(qFromLittleEndian<quint64>(value.constData()));
}
