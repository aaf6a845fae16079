#pragma once

#include <QString>

// Sound output: the main stream on the built-in output, a second stream and
// one on a Bluetooth speaker. Until PulseAudio output is built, no stream
// starts.
class VAudioDevice
{
public:
    VAudioDevice(const QString& applicationName, unsigned int frameCount,
                 const QString& outputDeviceName, unsigned int sampleRate);

    bool startPlaybackStream();
    void playSound(const short* samples, unsigned int count);
    void stopSound();
    bool startSecondPlaybackStream(const QString& deviceName);
    void stopSecondPlaybackStream();
    bool startBluetoothStream(const QString& sinkDescription);
    void stopBluetoothStream();

    bool hasBluetoothStream() const { return false; }
    // Description of the sink the Bluetooth stream plays on; empty when none.
    QString bluetoothSinkName() const { return QString(); }

private:
    // The frame count and the sample rate only shape streams, and no stream
    // is built yet, so neither is kept.
    QString applicationName;
    QString outputDeviceName;
};
