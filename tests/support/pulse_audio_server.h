#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>
#include <map>

// A PulseAudio server of the test's own: `pulseaudio` with none of the
// machine's configuration, listening on a socket in a temporary directory and
// announced to this process and its children through PULSE_SERVER (with the
// client's cookie file beside it, so that no client writes into the home
// directory). Both come back to their previous values when it ends. Audio
// travels over the socket: the server shares no memory with its clients.
//
// Its sinks are null sinks in the node's own format, 16-bit little-endian,
// one channel, 16000 Hz, so that what a stream played can be recorded from
// the sink's monitor sample for sample (SinkRecording).
//
// Starting a server takes a moment: keep one per test program, and remove
// the sinks between cases instead.
class PulseAudioServer
{
public:
    static constexpr int SAMPLE_RATE = 16000;
    // Sink properties, in the order given.
    using Properties = QList<QPair<QString, QString>>;

    // One stream that plays on a sink, as the server lists it.
    struct SinkInput {
        QString streamName;
        QString sinkName;
        QString clientName;
    };

    // Starts the server; error() says why when it does not run.
    PulseAudioServer();
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // Each returns false, with the reason in error(), when it did not succeed.
    // Starts a server on the socket, without sinks: again after kill().
    bool start();
    // Ends the server at once, as a crash would: its clients lose their
    // connection.
    bool kill();
    // A null sink named `name`; properties such as "alsa.card_name",
    // "device.description", "bluez.path", "device.string".
    bool addSink(const QString& name, const Properties& properties = {});
    bool removeSink(const QString& name);
    // Every sink added, and so every stream on them.
    bool removeSinks();
    bool setDefaultSink(const QString& name);
    // A module of the server's own, such as a policy module of the device's
    // configuration; unloadModules() unloads every one loaded so.
    bool loadModule(const QString& name, const QStringList& arguments = {});
    bool unloadModules();
    // A suspended sink plays nothing: its streams keep what they hold.
    bool suspendSink(const QString& name, bool suspended);
    // How many recorders record from `sourceName` now.
    int recorders(const QString& sourceName);

    QString defaultSink();
    QList<SinkInput> sinkInputs();
    // Whether `streamName` plays on `sinkName` now.
    bool plays(const QString& streamName, const QString& sinkName);

    QString address() const { return serverAddress; }
    // The server's process, for a test that ends it from outside.
    qint64 processId() const { return server.processId(); }
    QString error() const { return failure; }
    // What the server has logged so far.
    QString log() const;

private:
    bool pactl(const QStringList& arguments, QByteArray* output = nullptr);
    // Whether the server's process has ended, asked or not.
    bool ended();

    QTemporaryDir directory;
    QProcess server;
    QString serverAddress;
    QString failure;
    std::map<QString, QString> sinkModules;
    QStringList modules;
    QByteArray previousServer;
    QByteArray previousCookie;
};

// What reaches one sink's monitor from construction on, recorded with parec in
// the node's format.
class SinkRecording
{
public:
    // Unless the sink is suspended (and so delivers nothing yet), waits until
    // the recorder delivers samples; error() says why it does not.
    explicit SinkRecording(const QString& sinkName, bool suspended = false);
    ~SinkRecording();
    SinkRecording(const SinkRecording&) = delete;
    SinkRecording& operator=(const SinkRecording&) = delete;

    // Whether the recording holds these samples one after the other, exactly.
    bool contains(const QVector<short>& samples);
    // Waits until it does; false when it still does not after a generous time.
    bool waitFor(const QVector<short>& samples);
    // Whether everything recorded before the first of these samples is
    // silence; false when they were not recorded.
    bool silentBefore(const QVector<short>& samples);
    QString error() const { return failure; }

private:
    QProcess recorder;
    QByteArray recorded;
    QString failure;
};

// `count` samples that a test can find again in a recording: none is silence,
// and different seeds give different runs.
QVector<short> distinctSamples(int count, quint32 seed);
