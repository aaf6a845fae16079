/*
 * Runs a PulseAudio server of the test's own with null sinks, and records what is played to them.
 * The constructor points PULSE_SERVER and PULSE_COOKIE of the test process at a temporary
 * directory, so that pactl, parec and the code under test reach this server; the destructor puts
 * the old values back. Requests go through a pactl process each, which leaves its reason in
 * `failure`. The server can be killed and started again on the same socket, but its modules, and
 * with them the remembered indexes, do not outlive a run. SinkRecording compares raw bytes from a
 * sink's monitor with samples such as those of distinctSamples().
 */
#include "pulse_audio_server.h"

#include "process_wait.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

namespace
{
// How often a waiting test asks again whether the server is up.
constexpr int POLL_MS = 50;
// Used for the null sinks and for parec alike, so the monitor is recorded without conversion and a
// stream in this format can be found byte for byte. Each sample takes two bytes, little-endian,
// which matches a short in memory on a little-endian machine.
const char* const NODE_FORMAT[] = {"format=s16le", "channels=1", "rate=16000"};

// Text that is not a JSON array, including empty output, gives an empty array.
QJsonArray listed(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).array();
}
} // namespace

// The old values are read before the body overwrites them, for the destructor to restore.
PulseAudioServer::PulseAudioServer()
    : previousServer(qgetenv("PULSE_SERVER")), previousCookie(qgetenv("PULSE_COOKIE"))
{
    if (!directory.isValid()) {
        failure = QStringLiteral("no temporary directory: ") + directory.errorString();
        return;
    }
    serverAddress = QStringLiteral("unix:") + directory.filePath(QStringLiteral("pa.sock"));
    // Set in this process before start(), because the pactl that start() polls with inherits them.
    qputenv("PULSE_SERVER", serverAddress.toUtf8());
    qputenv("PULSE_COOKIE", directory.filePath(QStringLiteral("client-cookie")).toUtf8());

    // The server keeps its state, runtime files and cookie in the directory,
    // and reaches no session bus of the machine.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR", "PULSE_STATE_PATH"})
        environment.insert(QString::fromLatin1(name), directory.path());
    // Names a socket that nothing here creates. Merely removing the variable would let libdbus
    // look for a bus by other means, among them the X display, which is why DISPLAY goes too.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + directory.filePath("no-session-bus"));
    environment.remove(QStringLiteral("DISPLAY"));
    // The environment was copied after the qputenv() above and so already holds the address meant
    // for clients.
    environment.remove(QStringLiteral("PULSE_SERVER"));
    server.setProcessEnvironment(environment);
    server.setStandardOutputFile(QProcess::nullDevice());
    // Appending keeps the log of an earlier run when the server is started again.
    server.setStandardErrorFile(directory.filePath(QStringLiteral("pulseaudio.log")),
                                QIODevice::Append);
    start();
}

PulseAudioServer::~PulseAudioServer()
{
    stopProcess(server);
    // A null value means the variable was not set, while one set to an empty string is empty but
    // not null; so the first is unset again and the second restored.
    if (previousServer.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", previousServer);
    if (previousCookie.isNull())
        qunsetenv("PULSE_COOKIE");
    else
        qputenv("PULSE_COOKIE", previousCookie);
}

// Called by the constructor, and again by a test after kill(). Returns true only once the server
// has answered a pactl.
bool PulseAudioServer::start()
{
    if (!directory.isValid())
        return false;
    if (server.state() != QProcess::NotRunning) {
        failure = QStringLiteral("the server runs already");
        return false;
    }
    // Module indexes belong to one run of the server; kept, they could name other modules of the
    // new one.
    sinkModules.clear();
    modules.clear();
    const QString socket = directory.filePath(QStringLiteral("pa.sock"));
    // A killed server leaves its socket file behind, which would stand in the way of the new one.
    QFile::remove(socket);
    // Without the machine's configuration (-n), only the protocol module: no
    // sound card, no real-time scheduling, no exit when idle.
    //
    // And no shared memory with its clients: audio travels over the socket.
    // With it, PulseAudio 16 passes a playing client's memory blocks on to a
    // client that records the sink's monitor ("Cannot send block reference
    // with non-registered memfd ID"), and when the playing stream then ends
    // while the machine is busy, the server now and then aborts on an
    // assertion in memblock_replace_import().
    server.start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                  QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                  QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"),
                  QStringLiteral("--high-priority=no"), QStringLiteral("--disable-shm=yes"),
                  QStringLiteral("--log-target=stderr"),
                  QStringLiteral("--load=module-native-protocol-unix socket=") + socket +
                      QStringLiteral(" auth-anonymous=1")});
    // This only tells that the program was launched; whether it listens yet is found out by the
    // loop below.
    if (!server.waitForStarted(PROCESS_WAIT_MS)) {
        failure = QStringLiteral("pulseaudio did not start: ") + server.errorString();
        return false;
    }
    // The limit is checked between attempts, and a pactl may itself take up to PROCESS_WAIT_MS, so
    // the wait can last longer than the deadline. Checking ended() gives up at once on a server
    // that died.
    const QDeadlineTimer deadline(PROCESS_WAIT_MS);
    while (!pactl({QStringLiteral("info")})) {
        if (ended() || deadline.hasExpired()) {
            failure = QStringLiteral("pulseaudio does not answer: ") + log();
            stopProcess(server);
            return false;
        }
        QThread::msleep(POLL_MS);
    }
    // Attempts made before the server was up have each left a message in `failure`.
    failure.clear();
    return true;
}

// Ends the server without a chance to clean up, as a crash would. It must be running: for a
// process that has already finished waitForFinished() returns false. The environment still points
// at the socket, so clients fail to connect until start() is called.
bool PulseAudioServer::kill()
{
    server.kill();
    if (!server.waitForFinished(PROCESS_WAIT_MS)) {
        failure = QStringLiteral("pulseaudio did not end");
        return false;
    }
    sinkModules.clear();
    modules.clear();
    return true;
}

// The properties are quoted twice, once as a module argument and once per value:
// device.description with the value My sink becomes sink_properties='device.description="My
// sink"'.
bool PulseAudioServer::addSink(const QString& name, const Properties& properties)
{
    QStringList quoted;
    for (const auto& property : properties) {
        // Such a character in a value would end one of the two levels of quoting early, or escape
        // its end.
        if (property.second.contains(QRegularExpression(QStringLiteral("[\"'\\\\]")))) {
            failure =
                QStringLiteral("no quotes or backslashes in sink properties: ") + property.second;
            return false;
        }
        quoted << property.first + QStringLiteral("=\"") + property.second + '"';
    }
    QStringList arguments{QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                          QStringLiteral("sink_name=") + name};
    for (const char* format : NODE_FORMAT)
        arguments << QString::fromLatin1(format);
    if (!quoted.isEmpty())
        arguments << QStringLiteral("sink_properties='") + quoted.join(' ') + '\'';
    // pactl load-module prints the new module's index and a line break, so "23\n" is kept as "23"
    // for unload-module.
    QByteArray module;
    if (!pactl(arguments, &module))
        return false;
    sinkModules[name] = QString::fromUtf8(module).trimmed();
    return true;
}

// When the unloading fails the entry stays, so the call can be repeated.
bool PulseAudioServer::removeSink(const QString& name)
{
    const auto module = sinkModules.find(name);
    if (module == sinkModules.end()) {
        failure = QStringLiteral("no sink ") + name;
        return false;
    }
    if (!pactl({QStringLiteral("unload-module"), module->second}))
        return false;
    // `name` may refer to the key of this very entry, as it does when removeSinks() calls, so it
    // must not be used after the erase.
    sinkModules.erase(module);
    return true;
}

// Stops at the first sink that cannot be removed; that one and those after it stay registered.
bool PulseAudioServer::removeSinks()
{
    while (!sinkModules.empty()) {
        if (!removeSink(sinkModules.begin()->first))
            return false;
    }
    return true;
}

bool PulseAudioServer::setDefaultSink(const QString& name)
{
    return pactl({QStringLiteral("set-default-sink"), name});
}

bool PulseAudioServer::loadModule(const QString& name, const QStringList& arguments)
{
    QByteArray module;
    if (!pactl(QStringList{QStringLiteral("load-module"), name} + arguments, &module))
        return false;
    modules << QString::fromUtf8(module).trimmed();
    return true;
}

// Unloads in the reverse order of loading, so a module goes before those it may build on. An index
// is dropped only after its module is gone. Sinks from addSink() are kept apart and not touched
// here.
bool PulseAudioServer::unloadModules()
{
    while (!modules.isEmpty()) {
        if (!pactl({QStringLiteral("unload-module"), modules.last()}))
            return false;
        modules.removeLast();
    }
    return true;
}

bool PulseAudioServer::suspendSink(const QString& name, bool suspended)
{
    return pactl({QStringLiteral("suspend-sink"), name,
                  suspended ? QStringLiteral("1") : QStringLiteral("0")});
}

// Counts the streams recording from a source. An output names its source by index, so the name is
// looked up first: with the source at index 3 and outputs on 3, 3 and 1 the result is 2. A failed
// query also gives 0, with the reason in `failure`.
int PulseAudioServer::recorders(const QString& sourceName)
{
    QByteArray sourcesJson;
    QByteArray outputsJson;
    if (!pactl({QStringLiteral("--format=json"), QStringLiteral("list"), QStringLiteral("sources")},
               &sourcesJson) ||
        !pactl({QStringLiteral("--format=json"), QStringLiteral("list"),
                QStringLiteral("source-outputs")},
               &outputsJson))
        return 0;
    // Stays -1 for an unknown name, which matches no output, so the count is 0.
    int source = -1;
    for (const QJsonValue& candidate : listed(sourcesJson)) {
        if (candidate[QStringLiteral("name")].toString() == sourceName)
            source = candidate[QStringLiteral("index")].toInt();
    }
    int count = 0;
    for (const QJsonValue& output : listed(outputsJson)) {
        if (output[QStringLiteral("source")].toInt() == source)
            ++count;
    }
    return count;
}

// pactl() fills its output only on success, so a failure gives an empty name.
QString PulseAudioServer::defaultSink()
{
    QByteArray name;
    pactl({QStringLiteral("get-default-sink")}, &name);
    return QString::fromUtf8(name).trimmed();
}

// Joins two lists by the sink's index. They come from separate pactl runs, so a stream may be on a
// sink that the first list did not yet have.
QList<PulseAudioServer::SinkInput> PulseAudioServer::sinkInputs()
{
    QByteArray sinksJson;
    QByteArray inputsJson;
    if (!pactl({QStringLiteral("--format=json"), QStringLiteral("list"), QStringLiteral("sinks")},
               &sinksJson) ||
        !pactl({QStringLiteral("--format=json"), QStringLiteral("list"),
                QStringLiteral("sink-inputs")},
               &inputsJson))
        return {};
    std::map<int, QString> sinkNames;
    for (const QJsonValue& sink : listed(sinksJson))
        sinkNames[sink[QStringLiteral("index")].toInt()] = sink[QStringLiteral("name")].toString();
    QList<SinkInput> inputs;
    for (const QJsonValue& input : listed(inputsJson)) {
        const QJsonValue properties = input[QStringLiteral("properties")];
        // An index missing from the map gives an empty sink name, and a missing property an empty
        // string.
        inputs.append({properties[QStringLiteral("media.name")].toString(),
                       sinkNames[input[QStringLiteral("sink")].toInt()],
                       properties[QStringLiteral("application.name")].toString()});
    }
    return inputs;
}

// Tells whether such a stream exists on the sink, not whether it is sending sound. False may also
// mean that the query failed.
bool PulseAudioServer::plays(const QString& streamName, const QString& sinkName)
{
    for (const SinkInput& input : sinkInputs()) {
        if (input.streamName == streamName && input.sinkName == sinkName)
            return true;
    }
    return false;
}

bool PulseAudioServer::ended()
{
    // QProcess learns of the end of its process from its event loop, which
    // does not run while a test waits for a pactl; until then an ended
    // server would look alive.
    server.waitForFinished(0);
    return server.state() == QProcess::NotRunning;
}

// Covers every run since construction; a log that cannot be opened reads as empty.
QString PulseAudioServer::log() const
{
    QFile file(directory.filePath(QStringLiteral("pulseaudio.log")));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

// Runs one pactl to its end, blocking. A missing program, a timeout, a crash and a non-zero exit
// status all count as failure, and `output` is then left untouched.
bool PulseAudioServer::pactl(const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(PROCESS_WAIT_MS) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        failure = QStringLiteral("pactl ") + arguments.join(' ') + QStringLiteral(": ") +
                  QString::fromUtf8(process.readAllStandardError()).trimmed();
        // A server that went away unasked says why in its own log.
        if (ended())
            failure += (server.exitStatus() == QProcess::CrashExit
                            ? QStringLiteral("\npulseaudio ended by signal ")
                            : QStringLiteral("\npulseaudio ended with status ")) +
                       QString::number(server.exitCode()) + QStringLiteral(":\n") +
                       log().right(2000);
        // Matters after a timeout, when pactl is still running; otherwise it returns at once.
        stopProcess(process);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// Records the sink's monitor, the source that carries what is played to it. The constructor
// returns once data flows, so that a sound played afterwards is not missed from its start.
SinkRecording::SinkRecording(const QString& sinkName, bool suspended)
{
    QStringList arguments{QStringLiteral("--raw"), QStringLiteral("--latency-msec=20"),
                          QStringLiteral("--device=") + sinkName + QStringLiteral(".monitor")};
    for (const char* format : NODE_FORMAT)
        arguments << QStringLiteral("--") + QString::fromLatin1(format);
    recorder.start(QStringLiteral("parec"), arguments);
    // The monitor of a suspended sink delivers no data, so waiting for the first bytes would run
    // into the deadline.
    if (suspended) {
        if (!recorder.waitForStarted(PROCESS_WAIT_MS))
            failure = QStringLiteral("parec did not start: ") + recorder.errorString();
        return;
    }
    const QDeadlineTimer deadline(PROCESS_WAIT_MS);
    // The bytes are only awaited, not read; they stay in the process's buffer for contains() to
    // collect.
    while (recorder.bytesAvailable() == 0 && recorder.state() != QProcess::NotRunning &&
           !deadline.hasExpired())
        recorder.waitForReadyRead(int(deadline.remainingTime()));
    if (recorder.bytesAvailable() == 0)
        failure = QStringLiteral("parec records nothing from ") + sinkName + QStringLiteral(": ") +
                  QString::fromUtf8(recorder.readAllStandardError());
}

SinkRecording::~SinkRecording()
{
    stopProcess(recorder);
}

// Takes in what has arrived and searches the whole recording since its start, without waiting for
// more.
bool SinkRecording::contains(const QVector<short>& samples)
{
    recorded += recorder.readAllStandardOutput();
    const QByteArray wanted(reinterpret_cast<const char*>(samples.constData()),
                            samples.size() * int(sizeof(short)));
    // A match at an odd offset, such as byte 7, joins halves of neighbouring samples and is not a
    // real one; the search then goes on from byte 8.
    for (int at = recorded.indexOf(wanted); at >= 0; at = recorded.indexOf(wanted, at + 1)) {
        if (at % int(sizeof(short)) == 0)
            return true;
    }
    return false;
}

// Searches before each wait, so samples already recorded are found even if parec has since ended.
bool SinkRecording::waitFor(const QVector<short>& samples)
{
    const QDeadlineTimer deadline(PROCESS_WAIT_MS);
    while (!contains(samples)) {
        if (recorder.state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        recorder.waitForReadyRead(int(deadline.remainingTime()));
    }
    return true;
}

// Tells whether the recording holds nothing but zero bytes ahead of the samples. It does not wait,
// and false may mean that they have not arrived yet, so waitFor() belongs before it.
bool SinkRecording::silentBefore(const QVector<short>& samples)
{
    if (!contains(samples))
        return false;
    const QByteArray wanted(reinterpret_cast<const char*>(samples.constData()),
                            samples.size() * int(sizeof(short)));
    int at = recorded.indexOf(wanted);
    // Ends for certain, since contains() has just found a match at an even offset.
    while (at % int(sizeof(short)) != 0)
        at = recorded.indexOf(wanted, at + 1);
    // With the match at byte 6, six zero bytes before it give 6 == 6; a single other byte makes it
    // 5 and the answer false. A match at the very start counts as silent.
    return recorded.left(at).count('\0') == at;
}

// Makes a repeatable pseudo-random pattern: the same seed gives the same samples, so a test can
// tell its sounds apart by seed.
QVector<short> distinctSamples(int count, quint32 seed)
{
    QVector<short> samples;
    samples.reserve(count);
    quint32 state = seed * 2654435761u + 1;
    while (samples.size() < count) {
        // A linear congruential generator that relies on quint32 wrapping at 2^32. The upper half
        // is used because the low bits repeat after short periods. Seed 0 gives the state 1, then
        // 1015568748, whose upper 16 bits are the first sample, 15496.
        state = state * 1664525u + 1013904223u;
        const short sample = short(state >> 16);
        // Zeros are left out so that silence cannot match a part of the pattern, which
        // silentBefore() depends on to find where the sound begins.
        if (sample != 0)
            samples.append(sample);
    }
    return samples;
}
