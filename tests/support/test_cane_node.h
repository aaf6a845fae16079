/*
 * Runs the smart-cane base with mostly fixed constructor values and turns its hooks into text a
 * test can compare. Hooks that return bool hand their line to record and pass its answer back to
 * the base, while most of the void ones append to hooks directly. The image hook also acts on the
 * BLE adapter, raising its added-faces count as a real program would.
 */
#pragma once

#include "recording_role_node.h"
#include "smartcane/v_smart_cane_base.h"
#include "smartcane/v_smart_cane_ble_adapter.h"

#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>

// A smart-cane program that records its hooks and accepts or refuses every
// value request as the test says.
class TestCaneNode : public RecordingRoleNode<VSmartCaneBase>
{
    Q_OBJECT
public:
    // Only the image server and its credentials can vary from test to test.
    explicit TestCaneNode(const QUrl& imageServer = QUrl(),
                          const QString& imageUser = QStringLiteral("imgusr"),
                          const QString& imagePassword = QStringLiteral("imgpwd"))
        : RecordingRoleNode(7, QStringLiteral("test-cane"), 512, QString(), 16000,
                            QBluetoothAddress(), QBluetoothAddress(),
                            QStringLiteral("/tmp/test-cane.zip"), QString(), imageServer, imageUser,
                            imagePassword)
    {
    }

    // Each image handed over raises the added-faces count by this much, as
    // a program that stores the face does.
    uchar facesPerImage = 0;
    QList<QNetworkReply*> pendingImages() const
    {
        // A reply is a child of the manager that made it, so a finished one is still listed until
        // it is deleted.
        return imageManager->findChildren<QNetworkReply*>();
    }

protected:
    // Leaves no entry in hooks, unlike the same override in TestNode, which notes "alarm".
    void processAlarmRequest() override {}
    void processNewAudioModuleAddressReceived(const QBluetoothAddress& a) override
    {
        hooks << "audioModule " + a.toString();
    }

    bool processSetRangerFieldRequested(uchar v) override
    {
        return record(QString("rangerField %1").arg(v));
    }
    bool processSetDebugModeRequested(bool v) override
    {
        return record(QString("debugMode %1").arg(v));
    }
    bool processSetUseEmbeddedSpeakerRequested(bool v) override
    {
        // The word differs from the "useEmbeddedSpeaker" that SmartCaneRequestLog writes for the
        // signal, so expected strings cannot be shared between the two.
        return record(QString("embeddedSpeaker %1").arg(v));
    }
    bool processSetAudioVolumeRequested(uchar v) override
    {
        return record(QString("audioVolume %1").arg(v));
    }
    void processNewRecognitionModuleAddressReceived(const QBluetoothAddress& a) override
    {
        hooks << "recognitionModule " + a.toString();
    }
    bool processSetVoiceTypeRequested(uchar v) override
    {
        return record(QString("voiceType %1").arg(v));
    }
    bool processSetSpeechSpeedRequested(ushort v) override
    {
        return record(QString("speechSpeed %1").arg(v));
    }
    bool processSetReadInstructionOnStartRequested(bool v) override
    {
        return record(QString("readInstruction %1").arg(v));
    }
    bool processClearAddedFacesRequested() override { return record("clearAddedFaces"); }
    void processNewImage(const QImage& image, const QString& name) override
    {
        hooks << QString("image %1x%2 %3").arg(image.width()).arg(image.height()).arg(name);
        VSmartCaneBleAdapter* adapter = getBleAdapter();
        // The cast keeps the low eight bits, so a count of 250 raised by 10 becomes 4. With
        // facesPerImage at 0 the current count is written back.
        adapter->setAddedFacesCount(uchar(adapter->currentAddedFacesCount() + facesPerImage),
                                    false);
    }
    void processNewButtonsFunctions(uchar function, uint index) override
    {
        // Function first, then index: function 3 for index 1 gives "buttons 3 1", the opposite
        // order to SmartCaneRequestLog.
        hooks << QString("buttons %1 %2").arg(function).arg(index);
    }
    void processRestorePreviousSoftwareVersion() override { hooks << "restore"; }
    bool processSetRecognizingObjects(qulonglong mask) override
    {
        // The mask is written in base 16 without prefix or padding, so 26 gives
        // "recognizingObjects 1a".
        return record(QString("recognizingObjects %1").arg(mask, 0, 16));
    }
    void processSetSosPhoneNumbers(const QStringList& phones) override
    {
        hooks << "sos " + phones.join(',');
    }
    void processSmsText(const QString& text) override { hooks << "sms " + text; }
};
