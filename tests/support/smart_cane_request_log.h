/*
 * Turns the signals of a smart-cane adapter into text lines, so a test can compare a sequence of
 * requests with a list of strings. The base constructor connects the common signals, then this one
 * connects the cane's own; both append to the same lines and emit logged after each append.
 */
#pragma once

#include "smartcane/v_smart_cane_ble_adapter.h"
#include "test_peripheral.h"

// The smart cane's requests, after those of the base, one line each.
class SmartCaneRequestLog : public RequestLog
{
    Q_OBJECT
public:
    explicit SmartCaneRequestLog(VSmartCaneBleAdapter* a) : RequestLog(a)
    {
        using A = VSmartCaneBleAdapter;
        // The line is stored before logged is emitted, so a slot on logged already finds it in
        // lines.
        const auto add = [this](const QString& line) {
            lines.append(line);
            emit logged(line);
        };
        // name is kept as a bare pointer and must outlive the connection, which string literals
        // do. Narrower unsigned values convert to qulonglong, so one helper serves signals of
        // different widths.
        const auto number = [add](const char* name) {
            return [add, name](qulonglong value) { add(QString("%1 %2").arg(name).arg(value)); };
        };
        // A bool prints as a digit: true gives "debugMode 1", false "debugMode 0".
        const auto flag = [add](const char* name) {
            return [add, name](bool value) { add(QString("%1 %2").arg(name).arg(value)); };
        };
        connect(a, &A::setRangerFieldRequested, this, number("rangerField"));
        connect(a, &A::setDebugModeRequested, this, flag("debugMode"));
        connect(a, &A::setUseEmbeddedSpeakerRequested, this, flag("useEmbeddedSpeaker"));
        connect(a, &A::setAudioVolumeRequested, this, number("audioVolume"));
        connect(a, &A::setVoiceTypeRequested, this, number("voiceType"));
        connect(a, &A::setSpeechSpeedRequested, this, number("speechSpeed"));
        connect(a, &A::setReadInstructionOnStartRequested, this, flag("readInstructionOnStart"));
        connect(a, &A::clearAddedFacesRequested, this, [add] { add("clearAddedFaces"); });
        connect(a, &A::newImageIdGot, this,
                [add](const QUuid& id) { add("imageId " + id.toString(QUuid::WithoutBraces)); });
        // The line puts the index before the function, the reverse of the signal's order: function
        // 3 for index 1 gives "buttonFunction 1 3".
        connect(a, &A::setButtonsFunctionsRequested, this, [add](uchar function, uint index) {
            add(QString("buttonFunction %1 %2").arg(index).arg(function));
        });
        connect(a, &A::restorePreviousSoftwareVersionRequested, this,
                [add] { add("restorePreviousVersion"); });
        connect(a, &A::setRecognizingObjectsRequested, this,
                [add](qulonglong mask) { add(QString("recognizingObjects %1").arg(mask, 0, 16)); });
        connect(a, &A::recognitionModuleAddressGot, this, [add](const QBluetoothAddress& address) {
            add("recognitionModule " + address.toString());
        });
        connect(a, &A::sosPhoneNumbersGot, this,
                [add](const QStringList& phones) { add("sosPhones " + phones.join(',')); });
        connect(a, &A::newTimestampGot, this, number("timestamp"));
    }
};
