#include "audio/v_audio_device.h"

VAudioDevice::VAudioDevice(const QString& applicationName, unsigned int,
                           const QString& outputDeviceName, unsigned int)
    : applicationName(applicationName), outputDeviceName(outputDeviceName)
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
