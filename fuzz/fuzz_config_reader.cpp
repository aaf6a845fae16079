// The recognition module's XML configuration and its three side files, read
// from a sandbox root as the program reads them on the device. The input is
// the configuration file, then the device-number file, the chat-client
// password file and the battery calibration file, separated by SEPARATOR; a
// file that the input does not reach is absent.
#include "fuzz_support.h"
#include "v_config_reader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <array>

namespace
{
const QByteArray SEPARATOR = "\n%%%%\n";
// Where the seeds' configurations name their side files.
const std::array<const char*, 4> FILES = {"/etc/sightrelay/sightrelay.xml", "/home/pi/device-id",
                                          "/home/pi/xmpp-password", "/home/pi/battery.csv"};

QTemporaryDir* root = nullptr;

void place(const char* devicePath, const QByteArray* content)
{
    const QString path = root->path() + devicePath;
    if (!content) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(*content) == content->size());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startApplication();
    root = new QTemporaryDir;
    FUZZ_CHECK(root->isValid());
    qputenv("TESSARY_ROOT", root->path().toUtf8());
    FUZZ_CHECK(QDir(root->path()).mkpath("etc/sightrelay") && QDir(root->path()).mkpath("home/pi"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    QList<QByteArray> parts;
    for (int start = 0;;) {
        const int end = input.indexOf(SEPARATOR, start);
        parts.append(input.mid(start, end < 0 ? -1 : end - start));
        if (end < 0)
            break;
        start = end + SEPARATOR.size();
    }
    for (size_t i = 0; i < FILES.size(); ++i)
        place(FILES[i], int(i) < parts.size() ? &parts[int(i)] : nullptr);

    VConfigReader reader;
    if (!reader.loadConfig(root->path() + FILES[0]))
        return 0;
    reader.directoryWithTextLogs();
    reader.logsFileTosend();
    reader.bluetoothServerPort();
    reader.deviceId();
    reader.hideTextTime();
    const QString password = reader.clientXmppPassword();
    // Taken up to the first NUL and trimmed.
    FUZZ_CHECK(!password.contains(QChar(0)));
    const std::vector<std::vector<double>> calibration = reader.getBatteryCalibration();
    FUZZ_CHECK(calibration.size() == 2);
    return 0;
}
