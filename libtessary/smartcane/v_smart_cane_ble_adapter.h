/*
 * Extends the general peripheral with the cane's data in both directions. The overrides join the
 * base's decoding of records and its building of telemetry, the signals hand the central's
 * requests to the outside, and the setters bring the resulting values back. The members keep the
 * last value given, so telemetry and a newly connected central can be served without asking again.
 * Small settings share the telemetry record, while the object mask, the phone numbers, the SMS
 * text and the clock have writes of their own.
 */
#pragma once

#include "peripheral/v_halvex_peripheral.h"

#include <QBluetoothAddress>
#include <QStringList>
#include <QUuid>
#include <array>

class QTimer;

// The smart cane's GATT service: the base layout with five characteristics of
// the cane's own (image id, recognizing-objects mask both ways, SOS phone
// numbers, node clock), the cane's share of the telemetry and configuration
// records, and the SMS text echoed to the central.
class VSmartCaneBleAdapter : public VHalvexPeripheral
{
    Q_OBJECT
public:
    static const QBluetoothUuid IMAGE_ID_CHARACTERISTIC_UUID;
    // Set and get are seen from the central: it writes the first and is notified through the
    // second.
    static const QBluetoothUuid SET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID;
    static const QBluetoothUuid GET_RECOGNIZING_OBJECTS_CHARACTERISTIC_UUID;
    static const QBluetoothUuid SOS_PHONES_CHARACTERISTIC_UUID;
    static const QBluetoothUuid TIME_CHARACTERISTIC_UUID;

    VSmartCaneBleAdapter(uint id, QObject* parent);

    // With notify false the value is only stored and goes out with the next telemetry record,
    // which suits filling in several values at once.
    void setInstallUpdatesAutomatically(bool value, bool notify) override;
    void setUpdateStatus(uchar status, const QString& installedVersion,
                         const QString& availableVersion, const QString& message,
                         bool notify) override;
    QLowEnergyServiceData getServiceDescription() const override;
    void parseConfigurationCharacteristic(const QByteArray& value) override;
    void descriptorWritten(const QBluetoothUuid& characteristic, const QBluetoothUuid& descriptor,
                           const QByteArray& value) override;
    // The record is changed in place, and the cane's bytes have fixed positions in it.
    void appendTelemetry(QByteArray& record) override;
    void parsePeripheralsAddresses(const QByteArray& value) override;

    // Unlike the base setters, these publish with notify even a value that
    // is already stored.
    void setCurrentRangerField(uchar value, bool notify);
    void setDebugMode(bool value, bool notify);
    void setUseEmbeddedSpeaker(bool value, bool notify);
    void setCurrentAudioVolume(uchar value, bool notify);
    void setCurrentVoiceType(uchar value, bool notify);
    void setCurrentSpeechSpeed(ushort value, bool notify);
    void setAddedFacesCount(uchar value, bool notify);
    void setReadInstructionOnStart(bool value, bool notify);
    // An index above 2 names no button and is ignored.
    void setButtonsFunctions(uchar function, uint index, bool notify);

    uchar currentAddedFacesCount() const { return addedFacesCount; }
    qulonglong currentRecognizingObjects() const { return recognizingObjects; }
    // The list can come from setSosPhones or from a write by the central, whichever was last.
    QStringList currentSosPhones() const { return sosPhones; }

    void setRecognizingObjects(qulonglong recognizingObjects);
    // Keeps the first three numbers.
    void setSosPhones(const QStringList& phones);
    // Writes without looking at the connection; setSosPhones checks isConnected before it calls
    // this.
    void sendSosPhones();
    void setSmsText(const QString& text);
    void sendSmsText();

signals:
    // A request does not change the stored value. Telemetry goes on reporting the old one until
    // the matching setter is called.
    void setRangerFieldRequested(uchar rangerField);
    void setDebugModeRequested(bool debugMode);
    void setUseEmbeddedSpeakerRequested(bool use);
    void setAudioVolumeRequested(uchar volume);
    void setVoiceTypeRequested(uchar type);
    void setSpeechSpeedRequested(ushort speed);
    void setReadInstructionOnStartRequested(bool read);
    void clearAddedFacesRequested();
    void newImageIdGot(QUuid id);
    // The index is 0 to 2, and the function is never 0.
    void setButtonsFunctionsRequested(uchar buttonsFunctions, uint index);
    void restorePreviousSoftwareVersionRequested();
    void setRecognizingObjectsRequested(qulonglong recognizingObjects);
    void recognitionModuleAddressGot(QBluetoothAddress address);
    void sosPhoneNumbersGot(QStringList phoneNumbers);
    void newTimestampGot(qulonglong newTimestamp);

protected:
    void parseImageIdCharacteristic(const QByteArray& value);
    void parseSetRecognizingObjectsCharacteristic(const QByteArray& value);
    void parseSosPhonesCharacteristic(const QByteArray& value);
    void parseSetTimeCharacteristic(const QByteArray& value);

    // Until the setters have been called, these members are zero or false, and a telemetry record
    // reports them so.
    uchar currentRangerField = 0;
    bool debugMode = false;
    uchar currentAudioVolume = 0;
    uchar currentVoiceType = 0;
    ushort currentSpeechSpeed = 0;
    uchar addedFacesCount = 0;
    bool installUpdatesAutomatically = false;
    // A copy for the telemetry record; the status also goes to the base, together with the
    // versions and the message.
    uchar updateStatus = 0;
    bool readInstructionOnStart = false;
    std::array<uchar, 3> buttonsFunctions = {0, 0, 0};
    bool useEmbeddedSpeaker = false;
    qulonglong recognizingObjects = 0;
    QStringList sosPhones;
    QString smsText;
    // A child of the adapter, which deletes it.
    QTimer* timeTimer;

private slots:
    void onHalvexConnected();
    void onHalvexSubscribedForText();
    void publishSystemTime();

private:
    // Field and value have to be of the same type, or T can't be deduced. The field is written
    // before the signal, so a slot that builds a record right away reads the new value.
    template <typename T>
    void setAndPublish(T& field, T value, bool notify)
    {
        field = value;
        if (notify)
            emit telemetryChanged();
    }
};
