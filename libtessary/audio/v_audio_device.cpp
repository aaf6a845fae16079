#include "audio/v_audio_device.h"

VAudioDevice::VAudioDevice(const QString& applicationName, unsigned int frameCount,
                           const QString& outputDeviceName, unsigned int sampleRate)
    : applicationName(applicationName)
    , frameCount(frameCount)
    , outputDeviceName(outputDeviceName)
    , sampleRate(sampleRate)
{
}

bool VAudioDevice::startPlaybackStream()
{
    return false;
}

void VAudioDevice::playSound(const short*, unsigned int) {}

void VAudioDevice::stopSound() {}

bool VAudioDevice::startSecondPlaybackStream(const QString&)
{
    return false;
}

void VAudioDevice::stopSecondPlaybackStream() {}

bool VAudioDevice::startBluetoothStream(const QString&)
{
    return false;
}

void VAudioDevice::stopBluetoothStream() {}
