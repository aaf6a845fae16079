// The recognition module's configuration record: the input is one write of
// the central to the configuration characteristic of the module's service.
#include "gatt_bench.h"

#include <cmath>

namespace
{
struct Requests : QObject {
    explicit Requests(VRecognitionModuleBleAdapter* adapter)
    {
        using A = VRecognitionModuleBleAdapter;
        const auto count = [this] { ++emitted; };
        connect(adapter, &A::setUseExternalMicrophoneRequested, this, count);
        connect(adapter, &A::setPushToRecognizeRequested, this, count);
        connect(adapter, &A::setUseDemoModeRequested, this, count);
        connect(adapter, &A::setSaveSoundRequested, this, count);
        connect(adapter, &A::setEnableOnlineChatRequested, this, count);
        connect(adapter, &A::setEnableOnlineChatCommentsRequested, this, count);
        connect(adapter, &A::clearScreenReceived, this, count);
        connect(adapter, &A::installUpdateRequested, this, count);
        connect(adapter, &A::setInstallUpdatesAutomaticallyRequested, this, count);
        connect(adapter, &A::setSendingLogsRequested, this, count);
        connect(adapter, &A::setFontsScaleRequested, this, [this](double scale) {
            ++emitted;
            fontsScales.append(scale);
        });
    }
    int emitted = 0;
    QList<double> fontsScales;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ConnectedModule bench;
    Requests requests(&bench.peripheral);
    const QByteArray value = fuzz::writeInput(
        bench.central, VHalvexPeripheral::CONFIGURATION_CHARACTERISTIC_UUID, data, size);

    // Eleven requests at most, each once; a font scale is a positive number
    // of hundredths that fits the record's 16 bits.
    FUZZ_CHECK(requests.emitted <= 11);
    FUZZ_CHECK(requests.fontsScales.size() <= 1);
    for (double scale : requests.fontsScales)
        FUZZ_CHECK(scale > 0.0 && scale <= 655.35 && std::isfinite(scale));
    // The node still publishes a full telemetry record afterwards.
    bench.peripheral.updateTelemetry();
    const auto records =
        bench.central.notificationsOf(VHalvexPeripheral::TELEMETRY_CHARACTERISTIC_UUID);
    FUZZ_CHECK(!records.isEmpty() && records.last().size() == 20);
    return 0;
}
