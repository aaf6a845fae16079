/*
 * Connects the node's base class with the assistant's files and utilities. start() loads the
 * stored values and registers them, the hooks write changes back and run a utility where one is
 * needed, and a local message plays a sound, triggers a command or becomes braille text.
 * m_powerLevel gates installing and restoring; upSt and curVer carry the update state from
 * get_ver_upd_cur() through start(), changeTelemetry() and repo_finish(). setSerialNum() has to
 * run before construction, and get_ver_upd_cur() before start().
 */
#include "v_staffhost.h"

#include "platform/v_device_path.h"
#include "platform/v_timed_run.h"
#include "records/v_log_text.h"
#include "smartcane/v_smart_cane_ble_adapter.h"
#include "v_assistant_file.h"
#include "v_smart_cane_settings.h"

#include <QBuffer>
#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QStorageInfo>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The program root and the directories the assistant shares with the program.
const QString g_path = QStringLiteral("/home/pi/zendal/");
// Derived from g_path, so they must stay below it: the constants of one source file are
// initialised in the order in which they are defined.
const QString g_data_path = g_path + QStringLiteral("data/");
const QString g_utils_path = g_path + QStringLiteral("utils/");
const QString g_confs_path = g_path + QStringLiteral("confs/");

const QString SERIAL_NUMBER_FILE = QStringLiteral("/home/pi/SerialNum.txt");
// For the debug, speaker, update, intro and log flags, the file's existence is the setting.
// touch() turns one on, and deleting the file turns it off.
const QString DEBUG_FLAG_FILE = QStringLiteral("/home/pi/debf.txt");
const QString EMBEDDED_SPEAKER_FLAG_FILE = QStringLiteral("/home/pi/useEmbeddedSpeaker.txt");
const QString AUTO_UPDATE_FLAG_FILE = QStringLiteral("/home/pi/auto_update.txt");
const QString READ_INTRO_FLAG_FILE = QStringLiteral("/home/pi/read_intro.txt");
const QString SEND_LOGS_FLAG_FILE = QStringLiteral("/home/pi/send_logs.txt");
const QString ALARM_FILE = QStringLiteral("/home/pi/log_.txt");
const QString IDENTIFICATION_FILE = QStringLiteral("/home/pi/Identification.txt");
const QString RANGER_FILE = QStringLiteral("/home/pi/set_uzd.bin");
// The position in this array is the button index that processNewButtonsFunctions() receives, so
// the order matters.
const std::array<QString, 3> BUTTON_FILES = {QStringLiteral("/home/pi/set_btn.bin"),
                                             QStringLiteral("/home/pi/set_btn2.bin"),
                                             QStringLiteral("/home/pi/set_btn3.bin")};
const QString FACES_DIRECTORY = QStringLiteral("/home/pi/ftp/");
const QString NEW_FACE_FLAG_FILE = QStringLiteral("/home/pi/ftp/load_en.bin");
const QString CLEAR_FACES_UTILITY = QStringLiteral("/home/pi/./del_all_dir");
const QString CACHE_DIRECTORY = QStringLiteral("/home/pi/.cache");
// The assistant writes the battery level here; the program empties it once read.
const QString BATTERY_FILE = g_confs_path + QStringLiteral("PowerLevel_.txt");
// Keeps the last level across a restart. start() reads this copy, because the assistant's own
// battery file is emptied as soon as its level is taken.
const QString POWER_LEVEL_FILE = g_confs_path + QStringLiteral("PowerLevel.txt");
const QString VOLUME_FILE = g_confs_path + QStringLiteral("SetAudioVolume.txt");
const QString AUDIO_MODULE_ADDRESS_FILE =
    g_confs_path + QStringLiteral("NewAudioModuleAddress.txt");
const QString RECOGNITION_MODULE_ADDRESS_FILE =
    g_confs_path + QStringLiteral("NewRecognitionModuleAddress.txt");
constexpr int REFRESH_INTERVAL_MS = 10000;
// A canonical WAV header; the samples follow it.
constexpr qint64 WAV_HEADER_SIZE = 44;
// The longest sound played: over four minutes of the cane's speech (16-bit
// samples at 16 kHz), read at once.
constexpr qint64 MAX_SOUND_FILE_SIZE = 8 * 1024 * 1024;

constexpr uint DEFAULT_DEVICE_NUMBER = 19999;
constexpr uchar DEFAULT_CONFIDENCE = 25;
constexpr uchar DEFAULT_VOLUME = 50;
constexpr uchar DEFAULT_POWER_LEVEL = 30;
constexpr uchar DEFAULT_BUTTON_FUNCTION = 1;
constexpr uchar DEFAULT_RANGER_FIELD = 2;
// Bits 24 and 47 are set, which are sports_ball and apple in OBJECT_FILE_NAMES.
constexpr quint64 DEFAULT_RECOGNIZING_OBJECTS = 0x800001000000ull;
constexpr uchar MAX_VOLUME = 100;
constexpr uchar MAX_CONFIDENCE = 100;
// Below this battery level nothing is installed or restored.
constexpr uchar MIN_UPDATE_POWER_LEVEL = 20;

// The file names of the object classes, by bit of the mask; the bits above
// have no name.
const char* const OBJECT_FILE_NAMES[] = {
    "bus",          "car",         "orange",        "banana", "wine_glass", "bottle",
    "vase",         "bicycle",     "fork",          "couch",  "umbrella",   "toothbrush",
    "keyboard",     "book",        "cat",           "bed",    "cup",        "spoon",
    "microwave",    "cell_phone",  "tvmonitor",     "carrot", "mouse",      "teddy_bear",
    "sports_ball",  "knife",       "scissors",      "laptop", "oven",       "remote",
    "sink",         "backpack",    "traffic_light", "bench",  "dog",        "diningtable",
    "chair",        "handbag",     "sandwich",      "plate",  "elephant",   "hair_drier",
    "refrigerator", "pottedplant", "clock",         "person", "suitcase",   "apple",
};

// What each button function does, for the log; codes without a label are
// not logged.
const char* const BUTTON_LABELS[] = {
    nullptr,
    ": state info",
    ": fast recognition",
    ": faces recognition",
    ": traffic signs recognition",
    ": text recognition",
    ": banknotes recognition",
    ": volunteer help",
    ": QR codes",
    ": color recognition",
    ": SOS",
};

QString device(const QString& path)
{
    return VDevicePath::resolve(path);
}

// The number in the first line of a number file, 0 when that is not a
// number; nothing when the file cannot be opened.
std::optional<qulonglong> readNumber(const QString& path)
{
    QFile file(device(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    bool converted = false;
    const qulonglong number =
        QString::fromUtf8(file.readLine()).trimmed().toULongLong(&converted, 10);
    // A file that opens but holds no number therefore gives 0. The default that callers pass to
    // value_or() applies only when the file cannot be opened.
    return converted ? number : 0;
}

// Replaces the file's content; false when it cannot be written.
bool writeFile(const QString& path, const QByteArray& content)
{
    return VAssistantFile::write(device(path), content);
}

bool writeNumber(const QString& path, qulonglong number)
{
    // 50 is written as "50" and a newline, the form that readNumber() reads back.
    return writeFile(path, QByteArray::number(number) + '\n');
}

// The assistant reads a small code as the file's length.
void writeSize(const QString& path, int length)
{
    writeFile(path, QByteArray(length, '1'));
}

uchar sizeOf(const QString& path, uchar absent)
{
    const QFileInfo file(device(path));
    // The counterpart of writeSize(): a file of 3 bytes reads as 3 and an empty one as 0. The
    // fallback is used only when there is no file.
    return file.exists() ? static_cast<uchar>(file.size()) : absent;
}

// How long the node waits for each of the programs it runs and waits for;
// one that is still running then is killed. The file tools and the volume
// and clock utilities answer at once; the queries and the clearing of the
// faces may look at the disk or the package server; flashing the
// controller and restoring the previous version install software.
constexpr std::chrono::seconds QUICK_RUN_LIMIT(10);
constexpr std::chrono::seconds QUERY_RUN_LIMIT(30);
constexpr std::chrono::seconds INSTALLING_RUN_LIMIT(120);

void run(const QString& program, const QStringList& arguments = {},
         std::chrono::milliseconds limit = QUICK_RUN_LIMIT)
{
    // The exit status is dropped, so callers of run() carry on whatever became of the program.
    // Code that needs the outcome calls VTimedRun::execute() itself.
    VTimedRun::execute(program, arguments, limit);
}

void touch(const QString& path)
{
    VAssistantFile::touch(device(path));
}

void remove(const QString& path)
{
    run(QStringLiteral("rm"), {device(path)});
}

void removeIfThere(const QString& path)
{
    // With -f, rm accepts that the file is not there, so switching off a setting that is already
    // off raises no error message.
    run(QStringLiteral("rm"), {QStringLiteral("-f"), device(path)});
}

QString utility(const QString& script)
{
    // g_utils_path ends in a slash, so a script given as "./x.py" yields "utils/./x.py", which
    // names the same file as "utils/x.py".
    return device(g_utils_path + script);
}

// The trimmed standard output of one of the assistant's query utilities, up
// to its first zero byte; empty when it cannot run.
QString runQuery(const QString& script)
{
    QByteArray output = VTimedRun::output(utility(script), {}, QUERY_RUN_LIMIT).trimmed();
    const int end = output.indexOf('\0');
    if (end >= 0)
        output.truncate(end);
    return QString::fromUtf8(output);
}

void logFreeSpace()
{
    const QStorageInfo root(device(QStringLiteral("/")));
    const qint64 total = root.bytesTotal();
    // Guards the division: QStorageInfo reports a total of -1 for a volume it cannot read. With 8
    // GB available of 32 GB the result is 25.
    const qint64 percent = total > 0 ? root.bytesAvailable() * 100 / total : 0;
    qDebug().noquote() << "Free space: " + QString::number(percent);
}

bool holdsAddress(const QString& path)
{
    QFile file(device(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // Text that is not an address parses as the null address, so an empty or garbled file counts
    // as holding none.
    return !QBluetoothAddress(QString::fromLatin1(file.readLine()).trimmed()).isNull();
}

// A regular file, or a link to one: told without opening anything.
bool isSoundFile(const QString& path)
{
    return QFileInfo(path).isFile();
}

// The samples of a sound file after its header; nothing, with one line
// logged, when it cannot be read or is too long to be a message of the
// assistant. Opened without blocking: what stands at the path may have
// changed since it was looked at.
std::optional<QByteArray> readSamples(const QString& path)
{
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        qDebug().noquote() << "Failed to open sound file " + VLogText::outside(path);
        return std::nullopt;
    }
    // fstat() examines the file that was opened, not whatever the path names by now. QFile takes
    // over the descriptor only when its open succeeds, so the failure branch closes it by hand.
    QFile sound;
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        !sound.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        qDebug().noquote() << "Failed to open sound file " + VLogText::outside(path);
        return std::nullopt;
    }
    if (status.st_size > MAX_SOUND_FILE_SIZE) {
        qDebug().noquote() << "Sound file larger than " + QString::number(MAX_SOUND_FILE_SIZE) +
                                  " bytes is not played: " + VLogText::outside(path);
        return std::nullopt;
    }
    // A file shorter than the header leaves nothing to read and gives an empty array. That is
    // still a result, distinct from the nullopt of a file that was refused.
    sound.seek(WAV_HEADER_SIZE);
    return sound.read(MAX_SOUND_FILE_SIZE);
}

uchar countFiles(const QString& pattern)
{
    uchar count = 0;
    QDirIterator files(device(g_path + QStringLiteral("dataset/")), {pattern}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        qDebug().noquote() << files.next();
        ++count;
    }
    return count;
}
} // namespace

// Static, so that setSerialNum() can fill it before an object exists. The constructor hands the
// value to the base class, and a later change does not repeat that call.
uint VStaffhost::id = DEFAULT_DEVICE_NUMBER;

void VStaffhost::setSerialNum()
{
    const QString setupUtility = utility(QStringLiteral("gspread_test_utils.py"));
    if (QFileInfo::exists(setupUtility))
        run(utility(QStringLiteral("./gspread_test_utils.py")), {}, QUERY_RUN_LIMIT);
    // Reset first, so that a missing, unreadable or empty file leaves 19999 whatever an earlier
    // call had read.
    id = DEFAULT_DEVICE_NUMBER;
    QFile file(device(SERIAL_NUMBER_FILE));
    if (!file.exists()) {
        qDebug() << "file" << SERIAL_NUMBER_FILE << "not found";
        return;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "file" << SERIAL_NUMBER_FILE << "read error...";
        return;
    }
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (!line.isEmpty())
        id = line.toUInt(nullptr, 10);
}

// The base class is constructed before the members, so the settings member does not exist yet
// while these arguments are evaluated. Temporary VSmartCaneSettings objects read the image server
// values instead.
VStaffhost::VStaffhost(const QString& applicationName, const QBluetoothAddress& uartAdapter,
                       const QBluetoothAddress& usbAdapter, const QString& logArchivePath)
    : VSmartCaneBase(id, applicationName, 512, QStringLiteral("bcm2835 Headphones"), 16000,
                     uartAdapter, usbAdapter, logArchivePath, QStringLiteral("USB audio CODEC"),
                     VSmartCaneSettings().imageServerUrl(), VSmartCaneSettings().imageServerUser(),
                     VSmartCaneSettings().imageServerPassword())
    , telemetryTimer(new QTimer(this))
    , settings(new VSmartCaneSettings(this))
    , ping_P(new QProcess(this))
{
    // The timer is only configured here. It runs between processHalvexConnected() and
    // processHalvexDisconnected().
    telemetryTimer->setInterval(REFRESH_INTERVAL_MS);
    connect(telemetryTimer, &QTimer::timeout, this, &VStaffhost::changeTelemetry);
    // Connected once, so that every installation ends in exactly one
    // completion, including one whose installer could not be started.
    connect(ping_P, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &VStaffhost::repo_finish);
    // After FailedToStart QProcess emits no finished(), so this case has to report the end itself.
    // A crash is followed by finished(); without the early return it would be judged twice.
    connect(ping_P, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // The process object's exit status says nothing about a program that never ran.
        // repo_finish() looks at this flag instead and clears it.
        installerFailedToStart = true;
        // After the request that started it has been answered.
        QTimer::singleShot(0, this, &VStaffhost::repo_finish);
    });
    setLogServer(settings->logServerUrl(), settings->logServerUserName(),
                 settings->logServerPassword());
}

VStaffhost::~VStaffhost()
{
    telemetryTimer->stop();
    // An installer still running is ended with its process object; that end is
    // no completion to judge.
    ping_P->disconnect(this);
}

// Runs two or three queries in turn, each limited to 30 seconds, and blocks the caller meanwhile.
// main() calls it before the event loop runs.
void VStaffhost::get_ver_upd_cur()
{
    upVer = runQuery(QStringLiteral("./get_vrsion_libdeb_utils.py"));
    qDebug().noquote() << "version update" << upVer;
    curVer = runQuery(QStringLiteral("./get_ver_info_utils.py"));
    qDebug().noquote() << "current version" << curVer;
    if (!upVer.isEmpty()) {
        upInfo = runQuery(QStringLiteral("./get_info_upd_utils.py"));
        qDebug().noquote() << "info update" << upInfo;
        // 2 stands for a version on offer and 1 for none. start() installs on its own only above
        // 1, and repo_finish() sets 4 after a failed installation.
        upSt = 2;
    } else {
        upSt = 1;
    }
}

void VStaffhost::start(bool advertise)
{
    const uchar confidence =
        static_cast<uchar>(readNumber(g_confs_path + QStringLiteral("SetRecognitionConfidence.txt"))
                               .value_or(DEFAULT_CONFIDENCE));
    const uchar volume = static_cast<uchar>(
        readNumber(g_confs_path + QStringLiteral("SetAudioVolume.txt")).value_or(DEFAULT_VOLUME));
    volumes = std::min(volume, MAX_VOLUME);
    logFreeSpace();
    const uchar powerLevel = static_cast<uchar>(
        readNumber(g_confs_path + QStringLiteral("PowerLevel.txt")).value_or(DEFAULT_POWER_LEVEL));
    // Until the battery is read again, the stored level is the one known.
    m_powerLevel = powerLevel;
    // Without a file, the voice speed and the voice type below keep the values their members
    // already have.
    vcs = static_cast<ushort>(
        readNumber(g_confs_path + QStringLiteral("voice_speed.txt")).value_or(vcs));
    qDebug().noquote() << "ret voice speed " + QString::number(vcs);
    tvc = static_cast<uchar>(
        readNumber(g_confs_path + QStringLiteral("voice_mod.txt")).value_or(tvc));
    qDebug().noquote() << "ret voice type " + QString::number(tvc);
    ph_cn = countFaces();

    au_up = QFileInfo::exists(device(AUTO_UPDATE_FLAG_FILE));
    qDebug().noquote() << "info update " + upInfo;
    qDebug().noquote() << "info upVer " + upVer;
    qDebug().noquote() << "info curVer " + curVer;

    std::array<uchar, 3> buttonsFunctions;
    // The number of bytes in each button's file is its function code. A button without a file gets
    // function 1.
    for (size_t i = 0; i < BUTTON_FILES.size(); ++i)
        buttonsFunctions[i] = sizeOf(BUTTON_FILES[i], DEFAULT_BUTTON_FUNCTION);
    const uchar rangerField = sizeOf(RANGER_FILE, DEFAULT_RANGER_FIELD);

    // A low battery hides a waiting update: at level 19 the state becomes 1, which also rules out
    // the automatic installation below, while at 20 it stays as found.
    if (powerLevel < MIN_UPDATE_POWER_LEVEL)
        upSt = 1;
    qDebug().noquote() << "info upSt" << uint(upSt);

    const quint64 recognizingObjects = readNumber(g_data_path + QStringLiteral("rec_objs.txt"))
                                           .value_or(DEFAULT_RECOGNIZING_OBJECTS);
    qDebug().noquote() << "info objs_cnt" << recognizingObjects;
    // Writes the lists even when the mask is unchanged, so that they exist after a first start and
    // agree with the mask that is registered below.
    listNum2File(recognizingObjects);

    // Told by the Halvex in an earlier run: a local alarm while no Halvex is
    // connected can still be handed to the other nodes.
    audioModuleKnown = holdsAddress(AUDIO_MODULE_ADDRESS_FILE);
    recognitionModuleKnown = holdsAddress(RECOGNITION_MODULE_ADDRESS_FILE);

    const bool useEmbeddedSpeaker = QFileInfo::exists(device(EMBEDDED_SPEAKER_FLAG_FILE));
    const bool sendLogs = QFileInfo::exists(device(SEND_LOGS_FLAG_FILE));
    const bool readInstructionOnStart = QFileInfo::exists(device(READ_INTRO_FLAG_FILE));
    // Must follow the reads above, which fill tvc, vcs, ph_cn, au_up and upSt, and precede the
    // base class's start, so that the node comes up with its stored values.
    registerInitialParameters(powerLevel, sendLogs, confidence, rangerField, false, volume,
                              settings->brailleDisplayName(), settings->brailleDisplayMacAddress(),
                              settings->speakerName(), settings->speakerMacAddress(), tvc, vcs,
                              ph_cn, au_up, upSt, curVer, upVer, upInfo, readInstructionOnStart,
                              buttonsFunctions, settings->lastSendLogTime(), useEmbeddedSpeaker,
                              recognizingObjects, settings->sosPhoneNumbers(), settings->smsText());

    // The installer runs beside the node, and its end reaches repo_finish() later. A refusal does
    // not stop the start, because the result is not used.
    if (au_up && upSt > 1)
        processInstallUpdateRequested();
    VSmartCaneBase::start(advertise);
    volumes = std::min(volume, MAX_VOLUME);

    const uchar language =
        static_cast<uchar>(readNumber(g_confs_path + QStringLiteral("lang_voice.txt")).value_or(0));
    // Codes 0 (also the value without a file) and 1 show the Russian text. Codes from 2 upwards
    // show the English one, so German, code 3, gets English as well.
    showBrailleText(language > 1 ? QStringLiteral("Ready for work")
                                 : QStringLiteral("Готов к работе\n"));
    startSecondAudioStream(useEmbeddedSpeaker);
}

uchar VStaffhost::countFaces() const
{
    const uchar waves = countFiles(QStringLiteral("*.wav"));
    // The first pattern also matches these names, so they are counted twice and can be subtracted:
    // 5 sound files of which 2 end in an underscore leave 3 faces.
    const uchar unnamed = countFiles(QStringLiteral("*_.wav"));
    qDebug().noquote() << "ret waves count " + QString::number(waves);
    const uchar faces = waves > unnamed ? uchar(waves - unnamed) : waves;
    qDebug().noquote() << "ret faces count " + QString::number(faces);
    return faces;
}

// Stores the mask as a number and as a list of names, so that both forms describe the same choice.
// start() and processSetRecognizingObjects() both come through here.
void VStaffhost::listNum2File(quint64 mask)
{
    writeNumber(g_data_path + QStringLiteral("rec_objs.txt"), mask);
    qDebug().noquote() << "info objs_cnt" << mask;
    qDebug().noquote() << "info objs_cnt before" << QString();
    QString list;
    for (int bit = 0; bit < int(std::size(OBJECT_FILE_NAMES)); ++bit) {
        // The 64-bit constant is needed because the table reaches bit 47, beyond the width of an
        // int. Mask 5 has bits 0 and 2 set and lists bus and orange. Bits above the table add no
        // name.
        if (mask & (Q_UINT64_C(1) << bit))
            list += QLatin1String(OBJECT_FILE_NAMES[bit]) + QLatin1Char('\n');
    }
    list = list.trimmed();
    qDebug().noquote() << "info objs_cnt after" << list;
    // The trim removed the last line break and one is added back, so the content ends in exactly
    // one. A mask of 0 gives a single empty line.
    const QByteArray content = list.toUtf8() + '\n';
    writeFile(g_data_path + QStringLiteral("rec_list_objs.txt"), content);
    writeFile(g_data_path + QStringLiteral("rec_list_objs_old.txt"), content);
}

// Called by telemetryTimer every 10 seconds while a Halvex is connected. It passes on a new IP
// address and a new battery level and logs the free space.
void VStaffhost::changeTelemetry()
{
    const quint32 ipAddress = currentWiFiIpAddress();
    // Only a change is passed on, so the node is not told the same address every 10 seconds.
    if (ipAddress != lastIpAddress) {
        qDebug().noquote() << "New IP Address: " + QHostAddress(ipAddress).toString();
        lastIpAddress = ipAddress;
        setCurrentIpAddress(ipAddress);
    }

    QFile battery(device(BATTERY_FILE));
    // Size 0 means that there is no new level: either the file was emptied after the last reading
    // or it does not exist.
    if (battery.size() > 0 && battery.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QString text = QString::fromUtf8(battery.readLine()).trimmed();
        battery.close();
        // Emptied at once: a level is taken only once, until the assistant
        // writes a new one.
        writeFile(BATTERY_FILE, QByteArray());
        const uchar level = static_cast<uchar>(text.toULongLong(nullptr, 10));
        m_powerLevel = level;
        setPowerLevel(level);
        if (level < MIN_UPDATE_POWER_LEVEL) {
            // A low battery withdraws the update on offer: the node is given state 1 with the
            // current version and empty texts for the new one.
            upSt = 1;
            setUpdateStatus(1, curVer, QString(), QString());
        }
        writeNumber(POWER_LEVEL_FILE, level);
        qDebug().noquote() << "Power level: " + QString::number(level);
    }
    logFreeSpace();
}

// The two steps share the message through the filename member. playAudioFile() clears it once the
// message has proved to be a sound file. A message that is no file stays in place, and
// changeBrailleText() then takes it as a command or as text.
void VStaffhost::handleLocalMessage(const QString& message)
{
    filename = message;
    playAudioFile();
    changeBrailleText();
}

void VStaffhost::playAudioFile()
{
    if (filename.isEmpty())
        return;
    // The assistant names its own files: the path is used as it is given.
    // Only a regular file is a sound; nothing else (a directory, a FIFO, a
    // device) is ever opened, so nothing can hold the node or fill it.
    if (!isSoundFile(filename)) {
        qDebug().noquote() << "Sound file was not found " + VLogText::outside(filename);
        return;
    }
    const std::optional<QByteArray> data = readSamples(filename);
    if (!data) {
        filename.clear();
        return;
    }
    // The current sound stops as soon as a new file has been read, even if that file turns out to
    // hold no samples. A file that could not be read leaves the current sound playing.
    stopSound();
    if (data->size() > 1) {
        // Two bytes make one sample, the low byte first: 0x34 followed by 0x12 gives 0x1234, and
        // 0xFF twice gives -1. An odd byte at the end is dropped by the division.
        std::vector<short> samples(size_t(data->size()) / 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<short>(uchar(data->at(int(2 * i))) |
                                            uchar(data->at(int(2 * i + 1))) << 8);
        playSound(samples.data(), uint(samples.size()));
        qDebug().noquote() << "Sound was sent for playing " + VLogText::outside(filename);
    }
    // Without this, changeBrailleText() would go on to examine the path of a sound that has been
    // dealt with.
    filename.clear();
}

void VStaffhost::changeBrailleText()
{
    // Empty means that playAudioFile() has dealt with the message. The second look at the file
    // covers one that appeared after the first look, so its path is not shown as text.
    if (filename.isEmpty() || isSoundFile(filename))
        return;
    if (filename == QLatin1String("send_alarm")) {
        sendAlarm();
    } else if (filename == QLatin1String("set_audio_volume")) {
        // The message itself carries no value. The volume comes from the file, or is 50 when that
        // cannot be opened, and is capped at 100 before it is passed on.
        const uchar volume = static_cast<uchar>(readNumber(VOLUME_FILE).value_or(DEFAULT_VOLUME));
        setAudioVolumeApp(std::min(volume, MAX_VOLUME));
    } else if (filename == QLatin1String("set_function")) {
        // This message concerns the first button only, hence file 0 and index 0.
        const uchar function = sizeOf(BUTTON_FILES[0], DEFAULT_BUTTON_FUNCTION);
        qDebug().noquote() << "set button funct " + QString::number(function);
        setButtonsFunctions(function, 0);
    } else if (filename == QLatin1String("my_photo_cnt")) {
        ph_cn = countFaces();
        setAddedFacesCount(ph_cn);
    } else {
        // Whatever is not one of the words above is text for the reader, so a misspelt command
        // would appear on the braille display.
        qDebug().noquote() << "Current text: " + VLogText::outside(filename);
        showBrailleText(filename);
    }
}

void VStaffhost::repo_finish()
{
    const QString report = QString::fromUtf8(ping_P->readAllStandardOutput());
    // NormalExit says only that the installer did not crash. Its exit code is not examined; the
    // proof of success is the changed version below.
    const bool exitedNormally =
        !installerFailedToStart && ping_P->exitStatus() == QProcess::NormalExit;
    installerFailedToStart = false;
    // Saved before the query overwrites curVer. If 1.0 was installed and the query now says 1.1,
    // the update succeeded; if it says 1.0 again or nothing, it counts as failed.
    const QString previousVersion = curVer;
    curVer = runQuery(QStringLiteral("./get_ver_info_utils.py"));
    qDebug().noquote() << "Status Exit setup update" << int(exitedNormally ? 0 : 1);
    qDebug().noquote() << "current version" << curVer;
    // A version that cannot be told is no proof of a new one.
    if (exitedNormally && !curVer.isEmpty() && curVer != previousVersion) {
        qDebug().noquote() << "update moduls complete!" << report;
        qDebug() << "Waite Reboot device...";
        // Holds the calling thread until the utility ends or its 120 seconds are over. On this
        // path upSt keeps its value and no new update status is sent.
        run(utility(QStringLiteral("./stm32_utils.py")), {}, INSTALLING_RUN_LIMIT);
        return;
    }
    upSt = 4;
    setUpdateStatus(4, curVer, QString(), QString());
    qDebug().noquote() << "update moduls FAILED!" << report;
}

void VStaffhost::sendAlarm()
{
    qDebug() << "Sending local alarm request...";
    sendLocalAlarmRequest();
}

void VStaffhost::sayText(QString)
{
    qWarning() << "TTS is not compiled";
}

// --- Hooks of the node ---

void VStaffhost::processAlarmRequest()
{
    writeFile(ALARM_FILE, "1\n");
}

void VStaffhost::processIdentificationRequest()
{
    writeFile(IDENTIFICATION_FILE, "1\n");
}

bool VStaffhost::processSetMinFreeSpaceRequest(uchar percent)
{
    // The cane carries the recognition confidence in this field.
    if (percent > MAX_CONFIDENCE)
        return false;
    // start() reads this file again, so the value outlives a restart. A value such as 101 is
    // refused before anything is written.
    writeNumber(g_confs_path + QStringLiteral("SetRecognitionConfidence.txt"), percent);
    return true;
}

bool VStaffhost::otherPeripheralsAreKnown()
{
    // One known module is enough. The flags come from the address files at the start, or from an
    // address received during this run.
    return audioModuleKnown || recognitionModuleKnown;
}

void VStaffhost::processBrailleDisplaySet(quint64 address, const QString& name)
{
    settings->setBrailleDisplayMacAddress(address);
    settings->setBrailleDisplayName(name);
}

void VStaffhost::processNewAudioModuleAddressReceived(const QBluetoothAddress& address)
{
    // The flag is set whether or not the file can be written, so the address counts as known for
    // this run. The file carries that over to the next.
    audioModuleKnown = true;
    writeFile(AUDIO_MODULE_ADDRESS_FILE, address.toString().toLatin1() + '\n');
}

void VStaffhost::processBrailleDisplayRemoved(quint64 address)
{
    // The Halvex may remove a listed display that is not the saved one.
    if (settings->brailleDisplayMacAddress() != address)
        return;
    // Address 0 and an empty name together mean that no display is saved.
    settings->setBrailleDisplayMacAddress(0);
    settings->setBrailleDisplayName(QString());
}

void VStaffhost::processSpeakerAdded(quint64 address, const QString& name)
{
    settings->setSpeakerMacAddress(address);
    settings->setSpeakerName(name);
}

void VStaffhost::processSpeakerRemoved(quint64 address)
{
    // As with the display, removing a speaker other than the saved one must leave the saved one in
    // place.
    if (settings->speakerMacAddress() != address)
        return;
    settings->setSpeakerMacAddress(0);
    settings->setSpeakerName(QString());
}

void VStaffhost::processSetUserLanguageRequest(uchar language)
{
    writeNumber(g_confs_path + QStringLiteral("lang_voice.txt"), language);
    switch (language) {
    case 1:
        qDebug() << "Russian language";
        break;
    case 2:
        qDebug() << "English language";
        break;
    case 3:
        qDebug() << "German language";
        break;
    default:
        qDebug() << "Unknown language";
        // An unknown code leaves the language in the settings as it was: only 1, 2 and 3 get past
        // the switch.
        return;
    }
    settings->setLanguage(language);
}

void VStaffhost::processSendLogsRequest(bool send)
{
    settings->setSendLogs(send);
    if (send)
        touch(SEND_LOGS_FLAG_FILE);
    else
        remove(SEND_LOGS_FLAG_FILE);
}

void VStaffhost::processSetInstallUpdatesAutomaticallyRequested(bool automatically)
{
    // Takes effect at the next start, when start() turns the file's existence into au_up.
    if (automatically)
        touch(AUTO_UPDATE_FLAG_FILE);
    else
        remove(AUTO_UPDATE_FLAG_FILE);
}

bool VStaffhost::processInstallUpdateRequested()
{
    if (m_powerLevel < MIN_UPDATE_POWER_LEVEL) {
        qDebug().noquote() << "m_powerLevel" << uint(m_powerLevel)
                           << "% low battery, no update possible!!!";
        return false;
    }
    // Two installers at once would work on the same packages.
    if (ping_P->state() != QProcess::NotRunning) {
        qDebug() << "An installation is already running";
        return false;
    }
    // The cache is cleared and made anew before the installer starts. Both commands are waited
    // for, so they have ended, or been killed at their limit, by then.
    run(QStringLiteral("rm"), {QStringLiteral("-rf"), device(CACHE_DIRECTORY)}, QUERY_RUN_LIMIT);
    run(QStringLiteral("mkdir"), {device(CACHE_DIRECTORY)});
    qDebug() << "update moduls wait...";
    ping_P->start(utility(QStringLiteral("./setup_upd_utils.py")), {}, QIODevice::ReadWrite);
    // True means that the installer was launched, not that it succeeded. The outcome comes later
    // through repo_finish(), also when the program could not be started.
    return true;
}

void VStaffhost::processLogsSent()
{
    settings->setLogsJustSent();
}

void VStaffhost::processHalvexConnected()
{
    // Calling start() on a running timer would begin its interval again and put off the next
    // reading.
    if (!telemetryTimer->isActive())
        telemetryTimer->start();
}

void VStaffhost::processHalvexDisconnected()
{
    // With the timer stopped the battery file is not read, so m_powerLevel keeps the last level
    // until a Halvex connects again.
    telemetryTimer->stop();
}

void VStaffhost::processGattError()
{
    emit exitAfterError();
}

// --- Hooks of the smart cane ---

bool VStaffhost::processSetRangerFieldRequested(uchar rangerField)
{
    writeSize(RANGER_FILE, rangerField & 3);
    switch (rangerField) {
    case 1:
        qDebug() << "RANGER_NEAR_FIELD";
        return true;
    case 2:
        qDebug() << "RANGER_MIDDLE_FIELD";
        return true;
    case 3:
        qDebug() << "RANGER_FAR_FIELD";
        return true;
    default:
        return false;
    }
}

bool VStaffhost::processSetDebugModeRequested(bool debugMode)
{
    if (debugMode)
        touch(DEBUG_FLAG_FILE);
    else
        removeIfThere(DEBUG_FLAG_FILE);
    return true;
}

bool VStaffhost::processSetUseEmbeddedSpeakerRequested(bool use)
{
    // Switches the stream for this run, while the flag file lets start() make the same choice next
    // time.
    startSecondAudioStream(use);
    if (use)
        touch(EMBEDDED_SPEAKER_FLAG_FILE);
    else
        removeIfThere(EMBEDDED_SPEAKER_FLAG_FILE);
    return true;
}

bool VStaffhost::processSetAudioVolumeRequested(uchar volume)
{
    // Capped before it is stored, so the file, the member and the utility get the same value: 130
    // becomes 100 in all three.
    volume = std::min(volume, MAX_VOLUME);
    writeNumber(g_confs_path + QStringLiteral("SetAudioVolume.txt"), volume);
    volumes = volume;
    qDebug().noquote() << "ret setAudioVolume " + QString::number(volume);
    // The hook's answer is the utility's exit status: true only when it ended with 0 within 10
    // seconds.
    return VTimedRun::execute(utility(QStringLiteral("./set_sink_vol_utils.py")),
                              {QString::number(volume)}, QUICK_RUN_LIMIT) == 0;
}

void VStaffhost::processNewRecognitionModuleAddressReceived(const QBluetoothAddress& address)
{
    recognitionModuleKnown = true;
    writeFile(RECOGNITION_MODULE_ADDRESS_FILE, address.toString().toLatin1() + '\n');
}

bool VStaffhost::processSetVoiceTypeRequested(uchar type)
{
    // The member follows the file: if the write fails, tvc keeps the old type, the one a restart
    // would load.
    if (writeNumber(g_confs_path + QStringLiteral("voice_mod.txt"), type))
        tvc = type;
    return true;
}

bool VStaffhost::processSetSpeechSpeedRequested(ushort speed)
{
    if (writeNumber(g_confs_path + QStringLiteral("voice_speed.txt"), speed))
        vcs = speed;
    return true;
}

bool VStaffhost::processSetReadInstructionOnStartRequested(bool read)
{
    if (read)
        touch(READ_INTRO_FLAG_FILE);
    else
        remove(READ_INTRO_FLAG_FILE);
    return true;
}

bool VStaffhost::processClearAddedFacesRequested()
{
    qDebug() << "remove all photos";
    // Waits for the utility for up to 30 seconds, longer than the default limit, because it works
    // through the faces on the disk.
    run(device(CLEAR_FACES_UTILITY), {}, QUERY_RUN_LIMIT);
    return true;
}

void VStaffhost::processNewImage(const QImage& image, const QString& name)
{
    qDebug().noquote() << "New image received: " + QString::number(image.width()) + "x" +
                              QString::number(image.height());
    qDebug().noquote() << "User name: " + VLogText::outside(name);
    // The name comes from the image server: it may only name a file in the
    // faces directory.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return;
    const QString path = FACES_DIRECTORY + name + QStringLiteral(".png");
    // The picture is encoded in memory first, so that writeFile() can put the finished file in
    // place with one rename. The assistant does not meet a half-written PNG under the final name.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || !writeFile(path, png)) {
        // The assistant is told of no face that is not there.
        qDebug().noquote() << "Failed to save the face image " + VLogText::outside(path);
        return;
    }
    // Set only after the picture is in place, so that whoever reacts to the flag finds the file.
    touch(NEW_FACE_FLAG_FILE);
    setAddedFacesCount(ph_cn);
}

void VStaffhost::processNewButtonsFunctions(uchar buttonsFunctions, uint buttonIndex)
{
    // The function code is in the low four bits: 0x23 gives 3, faces recognition in the table of
    // labels.
    const uchar function = buttonsFunctions & 15;
    // There are files for the indexes 0 to 2. A higher index stores nothing.
    if (buttonIndex < BUTTON_FILES.size())
        writeSize(BUTTON_FILES[buttonIndex], function);
    // Four bits reach 15 but the table ends at 10, so the bound has to be tested before the entry
    // is read. Code 0 has an entry without a label.
    if (function < std::size(BUTTON_LABELS) && BUTTON_LABELS[function])
        qDebug().noquote() << "Button " + QString::number(buttonIndex) +
                                  QLatin1String(BUTTON_LABELS[function]);
}

void VStaffhost::processRestorePreviousSoftwareVersion()
{
    // The same limit as for an installation: at level 19 nothing is restored, at 20 the utility
    // runs.
    if (m_powerLevel < MIN_UPDATE_POWER_LEVEL) {
        qDebug().noquote() << "m_powerLevel" << uint(m_powerLevel)
                           << "% low battery, no restore possible!!!";
        return;
    }
    qDebug() << "restore moduls wait...";
    // Unlike the installer, which runs beside the node in ping_P, this call blocks until the
    // utility ends or is killed after 120 seconds.
    run(utility(QStringLiteral("./reset_conf_utils.py")),
        {QStringLiteral("libut-dev"), QStringLiteral("1")}, INSTALLING_RUN_LIMIT);
}

bool VStaffhost::processSetRecognizingObjects(qulonglong recognizingObjects)
{
    // The mask is kept in the file that start() reads, so the choice outlives a restart.
    listNum2File(recognizingObjects);
    return true;
}

// Kept for the next start: the program restarts by design, and the user's
// emergency contacts must not fall back to the configured ones.
void VStaffhost::processSetSosPhoneNumbers(const QStringList& phoneNumbers)
{
    settings->setSosPhoneNumbers(phoneNumbers);
}

void VStaffhost::processSmsText(const QString& text)
{
    // Once stored, this text replaces DEFAULT_SMS_TEXT, also when it is empty, and start()
    // registers it the next time.
    settings->setSmsText(text);
}
