/*
 * Checks how a node packs its logs into a zip archive and sends it to an FTP server about once an
 * hour. Each test gets a fresh sandbox directory that takes the place of the device's file system,
 * and emptied account directories on a server process that runs for the whole suite. A test sets
 * the log server, enables sending, and calls tickLogsClock itself instead of waiting for the
 * timer. It then waits until no upload is pending and compares the log, the hooks, the time of the
 * last upload and the files that reached the server.
 */
#include "message_log.h"
#include "test_node.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace
{
// Paths as the node knows them. The tests pass them through device() to get the real place inside
// the sandbox.
const QString LIST_FILE = "/home/pi/zendal/confs/files2puck.txt";
const QString ARCHIVE = "/home/pi/report-log.zip";
// The logs of the default list that exist on this node; the other two are missing.
const QStringList EXISTING_LOGS = {"/tmp/recognition-module.log", "/tmp/staffhost.log",
                                   "/var/log/syslog"};
// The same files as EXISTING_LOGS, but as zip stores them, without the leading slash, and sorted,
// because zipEntries returns sorted names. The two lists must be changed together.
const QStringList DEFAULT_ENTRIES = {"tmp/recognition-module.log", "tmp/staffhost.log",
                                     "var/log/syslog"};
const int UPLOAD_TIMEOUT_MS = 60000;

// The accounts by name, the tags of the remote names, and the server's top
// directory, as table values.
const QString WRITER = "writer";
const QString KEEPER = "keeper";
const QString ODD = "odd";
const QString CANE_TAG = "-sm-at";
const QString MODULE_TAG = "-mr";
const QString TOP = "/";

// One login of the FTP server. The permissions are pyftpdlib's letters, in which w allows storing
// a file: "elr" lets an account change directory, list and read, but not upload.
struct Account {
    QString user;
    QString password;
    QString permissions;
};

// The writer is the node's account as deployed. The keeper may only read, so
// the server refuses its uploads. The odd account's password holds characters
// that a URL must escape, and one that looks like an escape already.
const QMap<QString, Account> ACCOUNTS = {
    {WRITER, {"cane@logs.test", "Wr1teLogs9", "elradfmw"}},
    {KEEPER, {"keeper@logs.test", "Keep3rOnly", "elr"}},
    {ODD, {"odd@logs.test", "p%41ss:w@rd/1", "elradfmw"}},
};

// Looks for each password in every form it can take in a message: as it is,
// and as URLs carry it.
void verifyNoPassword(const MessageLog& log, const QStringList& passwords)
{
    for (const QString& password : passwords) {
        // The URL is only a tool for producing the encoded forms. DecodedMode takes the password
        // literally, so "%41" stays three characters and is encoded as "%2541" instead of being
        // read as the letter A.
        QUrl url(QStringLiteral("ftp://127.0.0.1/"));
        url.setPassword(password, QUrl::DecodedMode);
        const QStringList forms = {password, url.password(QUrl::FullyEncoded),
                                   url.password(QUrl::PrettyDecoded),
                                   QString::fromLatin1(QUrl::toPercentEncoding(password))};
        for (const QString& line : log.messages) {
            // The failure text is fixed, because quoting the line would print the password in the
            // test's output.
            for (const QString& form : forms)
                QVERIFY2(!line.contains(form), "a log line holds a password");
        }
    }
}

// A real FTP server on a free loopback port, serving one private home
// directory per account.
class FtpServer
{
public:
    FtpServer() = default;
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;
    ~FtpServer() { stop(); }

    // Empty when it is listening, or why it is not.
    QString start(const QString& homes)
    {
        QJsonArray accounts;
        // An iterator is used because the map's key is needed as well: it names the account's home
        // directory, while the user name for the login comes from the value.
        for (auto account = ACCOUNTS.cbegin(); account != ACCOUNTS.cend(); ++account) {
            accounts.append(QJsonObject{{"user", account->user},
                                        {"password", account->password},
                                        {"home", homes + "/" + account.key()},
                                        {"permissions", account->permissions}});
        }
        process.setProgram(QStringLiteral("/usr/bin/python3"));
        process.setArguments({QStringLiteral(FTP_SERVER_SCRIPT)});
        // Errors of the script appear in the test's output and cannot mix with the port line read
        // below.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted(30000))
            return "/usr/bin/python3 did not start: " + process.errorString();
        // The accounts are sent as one line of JSON through standard input, which then stays open,
        // since closing it is the signal to end.
        process.write(QJsonDocument(accounts).toJson(QJsonDocument::Compact) + '\n');
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(30000))
                return QStringLiteral("The FTP server did not tell its port (is python3-pyftpdlib "
                                      "installed? scripts/setup installs it)");
        }
        // 0 is the result for anything that is not a valid port number and is reported as a
        // failure to start.
        port = process.readLine().trimmed().toUShort();
        return port ? QString() : QStringLiteral("The FTP server told no port");
    }

    // Closing its input ends the server.
    void stop()
    {
        // Nothing to stop if the process never started or has ended already, so the destructor can
        // call this in any state.
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(30000);
        }
    }

    quint16 port = 0;

private:
    QProcess process;
};
} // namespace

// The node packs its logs with the real zip and uploads them with Qt's FTP
// support to a real FTP server, inside a sandbox root that holds the logs, the
// list file and the archive.
class TestLogUpload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void clockRunsEveryMinuteFromStart();
    void disabledSendingDoesNothing_data();
    void disabledSendingDoesNothing();
    void uploadsOnlyWhenDue_data();
    void uploadsOnlyWhenDue();
    void uploadsArchive_data();
    void uploadsArchive();
    void listFileChoosesFiles_data();
    void listFileChoosesFiles();
    void nothingToPackIsRetried();
    void noArchivePathPacksNothing();
    void failedUploadIsRetried_data();
    void failedUploadIsRetried();
    void unusableServerIsNoSuccess_data();
    void unusableServerIsNoSuccess();
    void hungZipIsStopped();

private:
    // The real place of a device path. The path must begin with a slash, as root has none at its
    // end: "/tmp/staffhost.log" becomes root followed by "/tmp/staffhost.log".
    QString device(const QString& path) const { return root + path; }
    void writeDeviceFile(const QString& path, const QByteArray& content);
    QUrl serverUrl(const QString& directory = QStringLiteral("/")) const;
    void useAccount(TestNode& node, const QString& name) const;
    QStringList uploads(const QString& account) const;
    QStringList zipEntries(const QString& archive) const;
    // Without a time the last upload is an invalid QDateTime, which the node treats as never
    // uploaded and therefore due.
    static void enable(TestNode& node, const QDateTime& lastUpload = QDateTime());
    static void waitForUpload(const TestNode& node);
    static QString lineStartingWith(const MessageLog& log, const QString& start);

    // The homes and the server last for the whole suite, while sandbox is replaced for each test.
    // The server is declared after its homes so that it is destroyed first.
    std::unique_ptr<QTemporaryDir> serverHomes;
    std::unique_ptr<FtpServer> server;
    std::unique_ptr<QTemporaryDir> sandbox;
    QString root;
    QString workingDirectory;
};

void TestLogUpload::initTestCase()
{
    // What programs create is readable by all unless they say otherwise.
    ::umask(S_IWGRP | S_IWOTH);
    // Some tests change the current directory to one inside the sandbox; cleanup returns to this
    // one.
    workingDirectory = QDir::currentPath();
    serverHomes = std::make_unique<QTemporaryDir>();
    QVERIFY(serverHomes->isValid());
    for (const QString& account : ACCOUNTS.keys())
        QVERIFY(QDir().mkpath(serverHomes->filePath(account)));
    server = std::make_unique<FtpServer>();
    const QString failure = server->start(serverHomes->path());
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestLogUpload::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    root = sandbox->path();
    // Set before a test creates its node. It makes the node look for its logs, list file and
    // archive below the sandbox instead of in the real file system.
    qputenv("TESSARY_ROOT", root.toUtf8());
    QVERIFY(QDir().mkpath(device("/home/pi/zendal/confs")));
    for (const QString& log : EXISTING_LOGS)
        writeDeviceFile(log, "lines of " + log.toUtf8() + "\n");
    // The server keeps the same home paths for the whole suite, so the directories are emptied and
    // created again, not replaced by others. The tests can then expect exactly one upload.
    for (const QString& account : ACCOUNTS.keys()) {
        QDir home(serverHomes->filePath(account));
        QVERIFY(home.removeRecursively());
        QVERIFY(QDir().mkpath(home.path()));
    }
}

void TestLogUpload::cleanup()
{
    // Leaves the sandbox before it is deleted. Qt Test calls cleanup after a failed test too, so
    // the next test does not start in a directory that is gone.
    QVERIFY(QDir::setCurrent(workingDirectory));
    qunsetenv("TESSARY_ROOT");
    sandbox.reset();
}

void TestLogUpload::cleanupTestCase()
{
    // The server ends first, while the directories it serves still exist.
    server.reset();
    serverHomes.reset();
}

void TestLogUpload::writeDeviceFile(const QString& path, const QByteArray& content)
{
    // Creates the missing parent directories, so a test can name any device path without preparing
    // it.
    QVERIFY(QDir().mkpath(QFileInfo(device(path)).path()));
    QFile file(device(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

QUrl TestLogUpload::serverUrl(const QString& directory) const
{
    return QUrl(QString("ftp://127.0.0.1:%1%2").arg(server->port).arg(directory));
}

void TestLogUpload::useAccount(TestNode& node, const QString& name) const
{
    // The account is handed over separately and is not part of the URL.
    node.setLogServer(serverUrl(), ACCOUNTS[name].user, ACCOUNTS[name].password);
}

QStringList TestLogUpload::uploads(const QString& account) const
{
    // Directories are listed as well as files, so a directory created by mistake would also be
    // counted.
    return QDir(serverHomes->filePath(account))
        .entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

// The names in the archive, relative to the sandbox root, sorted.
QStringList TestLogUpload::zipEntries(const QString& archive) const
{
    // With -Z1 unzip prints only the entry names, one on each line. If it fails, its error text is
    // returned as the only entry, so the caller's comparison fails and shows the reason.
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive});
    if (!unzip.waitForFinished(30000) || unzip.exitCode() != 0)
        return {"unzip failed: " + QString::fromLocal8Bit(unzip.readAllStandardError())};
    // zip stores absolute paths without the first slash. With the root "/tmp/abc", the entry
    // "tmp/abc/var/log/syslog" loses the prefix "tmp/abc/" and becomes "var/log/syslog". An entry
    // from outside the sandbox keeps its full name and so stands out in a comparison.
    const QString prefix = root.mid(1) + "/";
    QStringList entries;
    for (const QString& name : QString::fromUtf8(unzip.readAllStandardOutput()).split('\n')) {
        // The output ends with a newline, so the split gives an empty last piece.
        if (!name.isEmpty())
            entries.append(name.startsWith(prefix) ? name.mid(prefix.size()) : name);
    }
    entries.sort();
    return entries;
}

void TestLogUpload::enable(TestNode& node, const QDateTime& lastUpload)
{
    // Restores the node's saved state. The last two arguments matter to these tests: whether
    // sending logs is enabled, and when they were last uploaded.
    node.registerInitialParameters(QString(), 0, QString(), 0, false, 1, QString(), QString(),
                                   QString(), true, lastUpload);
}

// The upload in flight has ended, one way or the other, when its reply is gone.
void TestLogUpload::waitForUpload(const TestNode& node)
{
    // If nothing was started, the list is empty at once and this returns immediately, so callers
    // still have to check what happened. A timeout leaves only this function, and the test goes on
    // to its own checks.
    QTRY_VERIFY_WITH_TIMEOUT(node.pendingUploads().isEmpty(), UPLOAD_TIMEOUT_MS);
}

QString TestLogUpload::lineStartingWith(const MessageLog& log, const QString& start)
{
    // The first match counts, and an empty string means there is none. A test with several ticks
    // therefore clears the log before it looks for the line of a later tick.
    for (const QString& line : log.messages) {
        if (line.startsWith(start))
            return line;
    }
    return QString();
}

void TestLogUpload::clockRunsEveryMinuteFromStart()
{
    NodeBench bench(ARCHIVE);
    // The timer must not run before start, so a node that is only constructed sends nothing.
    QVERIFY(!bench.node.logsClock()->isActive());
    bench.node.start(true);
    QVERIFY(bench.node.logsClock()->isActive());
    // One minute is how often the node looks whether an upload is due, not how often it uploads.
    QCOMPARE(bench.node.logsClock()->interval(), 60000);
    QVERIFY(!bench.node.logsClock()->isSingleShot());
}

void TestLogUpload::disabledSendingDoesNothing_data()
{
    QTest::addColumn<bool>("restoredEnabled");
    QTest::newRow("never enabled") << false;
    QTest::newRow("switched off by the Halvex") << true;
}

void TestLogUpload::disabledSendingDoesNothing()
{
    QFETCH(bool, restoredEnabled);
    NodeBench bench(ARCHIVE);
    useAccount(bench.node, WRITER);
    bench.node.registerInitialParameters(QString(), 0, QString(), 0, false, 1, QString(), QString(),
                                         QString(), restoredEnabled, QDateTime());
    // In the second row sending is on from the saved state and then switched off by a request, so
    // the request must win over the restored value.
    if (restoredEnabled)
        emit bench.node.adapter->setSendingLogsRequested(false);

    MessageLog log;
    bench.node.tickLogsClock();
    // Not even the line about whether an upload is due may appear: with sending off, the tick ends
    // before that decision.
    QCOMPARE(log.messages, QStringList());
    QVERIFY(bench.node.pendingUploads().isEmpty());
    QVERIFY(!QFile::exists(device(ARCHIVE)));
    QVERIFY(!bench.node.lastLogsUpload().isValid());
}

void TestLogUpload::uploadsOnlyWhenDue_data()
{
    // A value of -1 stands for no earlier upload. The rows at 3600 and 3601 seconds lie on both
    // sides of the limit, which must be exceeded: exactly an hour is not yet due.
    QTest::addColumn<int>("secondsAgo");
    QTest::newRow("never uploaded") << -1;
    QTest::newRow("a minute ago") << 60;
    QTest::newRow("an hour ago exactly") << 3600;
    QTest::newRow("an hour and a second ago") << 3601;
}

void TestLogUpload::uploadsOnlyWhenDue()
{
    QFETCH(int, secondsAgo);
    NodeBench bench(ARCHIVE);
    useAccount(bench.node, WRITER);
    const QDateTime last =
        secondsAgo < 0 ? QDateTime() : QDateTime::currentDateTime().addSecs(-secondsAgo);
    enable(bench.node, last);

    MessageLog log;
    bench.node.tickLogsClock();
    const QString decision = lineStartingWith(log, "ret func send log to server part 1 ");
    // The line reads like "ret func send log to server part 1 true -1 3600". Split at spaces it
    // has 11 words, of which word 8 is the decision, word 9 the seconds since the last upload and
    // word 10 the limit. The count is checked before words 8 and 9 are read.
    const QStringList words = decision.split(' ');
    QCOMPARE(words.size(), 11);
    QCOMPARE(words.last(), QString("3600"));
    const bool due = words[8] == "true";
    const qint64 seconds = words[9].toLongLong();
    if (secondsAgo < 0) {
        QVERIFY(due);
    } else {
        // A machine that stalls for a second here reports one second more;
        // the rule must hold for the number it reports.
        QVERIFY2(seconds >= secondsAgo, qPrintable(decision));
        QCOMPARE(due, seconds > 3600);
    }
    // The upload is started within the tick, so it is pending as soon as the call returns.
    QCOMPARE(bench.node.pendingUploads().isEmpty(), !due);

    if (!due) {
        QVERIFY(log.messages.contains("ret func send log to server part 2 false"));
        QVERIFY(!QFile::exists(device(ARCHIVE)));
        // An upload that was not due must leave the old time alone, or the next one would be put
        // off.
        QCOMPARE(bench.node.lastLogsUpload(), last);
        QVERIFY(bench.node.hooks.isEmpty());
        return;
    }
    waitForUpload(bench.node);
    QCOMPARE(uploads(WRITER).size(), 1);
    QCOMPARE(bench.node.hooks, QStringList{"logsSent"});
}

void TestLogUpload::uploadsArchive_data()
{
    // The first column is the path given to the node and the second the one it is expected to use.
    // They differ where a path ending in .log is turned into .zip, which keeps the archive from
    // taking the place of the log itself.
    QTest::addColumn<QString>("archivePath");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("directory");

    const QString moduleArchive = "/home/pi/recognition-module-logs.zip";
    QTest::newRow("smart cane") << ARCHIVE << ARCHIVE << CANE_TAG << WRITER << TOP;
    QTest::newRow("recognition module named after its log")
        << "/tmp/recognition-module.log"
        << "/tmp/recognition-module.zip" << MODULE_TAG << WRITER << TOP;
    QTest::newRow("recognition module archive")
        << moduleArchive << moduleArchive << MODULE_TAG << WRITER << TOP;
    QTest::newRow("password with URL characters") << ARCHIVE << ARCHIVE << CANE_TAG << ODD << TOP;
    // Appended as text, the name would run on into the port number.
    QTest::newRow("base URL without the closing slash")
        << ARCHIVE << ARCHIVE << CANE_TAG << WRITER << "";
}

void TestLogUpload::uploadsArchive()
{
    QFETCH(QString, archivePath);
    QFETCH(QString, archive);
    QFETCH(QString, tag);
    QFETCH(QString, account);
    QFETCH(QString, directory);
    NodeBench bench(archivePath);
    bench.node.setLogServer(serverUrl(directory), ACCOUNTS[account].user,
                            ACCOUNTS[account].password);
    enable(bench.node);

    MessageLog log;
    // The remote name holds whole seconds, so it is compared with a pair of times in seconds. The
    // time of the last upload is finer and is compared with full times.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QDateTime beforeTime = QDateTime::currentDateTime();
    bench.node.tickLogsClock();
    waitForUpload(bench.node);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    // The complete log in its order, so an extra line fails the test as well. The -1 is the number
    // reported when there has been no upload yet.
    QCOMPARE(log.messages, (QStringList{"ready log to server...",
                                        "ret func send log to server part 1 true -1 3600",
                                        "ret func send log to server part 2 true",
                                        "log to server...", "Logs were sent"}));
    QCOMPARE(bench.node.hooks, QStringList{"logsSent"});
    QVERIFY(bench.node.lastLogsUpload() >= beforeTime);
    QVERIFY(bench.node.lastLogsUpload() <= QDateTime::currentDateTime());
    QCOMPARE(bench.node.archivePath(), archive);

    const QStringList sent = uploads(account);
    QCOMPARE(sent.size(), 1);
    // A remote name is "7-", the seconds since 1970, the tag and ".zip", for example
    // "7-1700000000-sm-at.zip". The number must lie between the times taken before and after the
    // upload.
    const QRegularExpressionMatch name =
        QRegularExpression("^7-(\\d+)" + QRegularExpression::escape(tag) + "\\.zip$")
            .match(sent.first());
    QVERIFY2(name.hasMatch(), qPrintable(sent.first()));
    QVERIFY(name.captured(1).toLongLong() >= before);
    QVERIFY(name.captured(1).toLongLong() <= after);

    const QString uploaded = serverHomes->filePath(account + "/" + sent.first());
    QFile local(device(archive));
    // It holds whatever the list file names, root's files too.
    const QFileDevice::Permissions byAnyone =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // permissions() also reports what the current user may do, and the mask removes those bits.
    // What is left must be read and write for the owner alone, mode 600, where the umask by itself
    // would give 644.
    QCOMPARE(local.permissions() & byAnyone, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(local.open(QIODevice::ReadOnly));
    QFile remote(uploaded);
    QVERIFY(remote.open(QIODevice::ReadOnly));
    QCOMPARE(remote.readAll(), local.readAll());
    QCOMPARE(zipEntries(uploaded), DEFAULT_ENTRIES);
    // Packing must copy the logs and not move them.
    for (const QString& path : EXISTING_LOGS)
        QVERIFY2(QFile::exists(device(path)), qPrintable(path));

    // Sent: nothing more for the next hour.
    log.messages.clear();
    // The upload just made is far less than an hour old, so this tick must decide against another
    // one.
    bench.node.tickLogsClock();
    QVERIFY(lineStartingWith(log, "ret func send log to server part 1 false ").endsWith(" 3600"));
    QVERIFY(bench.node.pendingUploads().isEmpty());
}

void TestLogUpload::listFileChoosesFiles_data()
{
    QTest::addColumn<QByteArray>("listFile");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("listed");

    // A null QByteArray means that no list file is written, while the empty but not null one in
    // the next row gives an empty file. Both must lead to the default list.
    QTest::newRow("no list file") << QByteArray() << DEFAULT_ENTRIES << false;
    QTest::newRow("empty list file") << QByteArray("") << DEFAULT_ENTRIES << false;
    QTest::newRow("only missing files")
        << QByteArray("/home/pi/missing.log\n/tmp/gone.log\n") << DEFAULT_ENTRIES << false;
    // Spaces and tabs around a path and the carriage return are dropped, the blank line and the
    // missing file are skipped, and the directory is packed with its content. None of the default
    // logs is added once one listed entry exists.
    QTest::newRow("existing entries replace the defaults")
        << QByteArray("  /tmp/staffhost.log \t\n\n/home/pi/missing.log\r\n/home/pi/zendal/logs\n")
        << QStringList{"home/pi/zendal/logs/", "home/pi/zendal/logs/a.txt", "tmp/staffhost.log"}
        << true;
    // "-m" tells zip to delete the files after packing them. Here it is the name of a file in
    // /home/pi and must be packed as one.
    QTest::newRow("entry that reads like an option")
        << QByteArray("-m\n/tmp/staffhost.log\n") << QStringList{"home/pi/-m", "tmp/staffhost.log"}
        << true;
}

void TestLogUpload::listFileChoosesFiles()
{
    QFETCH(QByteArray, listFile);
    QFETCH(QStringList, entries);
    QFETCH(bool, listed);
    writeDeviceFile("/home/pi/zendal/logs/a.txt", "a\n");
    writeDeviceFile("/home/pi/-m", "a file, not an option\n");
    // An archive left from an earlier attempt; its entry must not reach the new one.
    writeDeviceFile("/home/pi/old.txt", "old\n");
    // zip adds to an archive that already exists, so old.txt would be among the new entries if the
    // node did not remove the old archive first.
    QCOMPARE(QProcess::execute("zip", {"-q", device(ARCHIVE), device("/home/pi/old.txt")}), 0);
    if (!listFile.isNull())
        writeDeviceFile(LIST_FILE, listFile);
    // Relative entries are taken from the program's working directory.
    QVERIFY(QDir::setCurrent(device("/home/pi")));

    NodeBench bench(ARCHIVE);
    useAccount(bench.node, WRITER);
    enable(bench.node);
    MessageLog log;
    bench.node.tickLogsClock();
    waitForUpload(bench.node);

    QVERIFY(log.messages.contains("Logs were sent"));
    // The log mentions the list only when its entries were used, not when the node fell back to
    // the defaults.
    QCOMPARE(log.anyContains("list files to pucking"), listed);
    const QStringList sent = uploads(WRITER);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(zipEntries(serverHomes->filePath("writer/" + sent.first())), entries);
    // Every source must still be there; files would be gone if "-m" had reached zip as an option.
    for (const QString& path :
         EXISTING_LOGS + QStringList{"/home/pi/-m", "/home/pi/zendal/logs/a.txt"})
        QVERIFY2(QFile::exists(device(path)), qPrintable(path + " was removed"));
}

void TestLogUpload::nothingToPackIsRetried()
{
    // With no list file and none of the default logs, there is nothing to put into an archive.
    for (const QString& path : EXISTING_LOGS)
        QVERIFY(QFile::remove(device(path)));
    NodeBench bench(ARCHIVE);
    useAccount(bench.node, WRITER);
    enable(bench.node);

    MessageLog log;
    bench.node.tickLogsClock();
    QVERIFY(log.messages.contains("ret func send log to server part 2 false"));
    QVERIFY(!log.messages.contains("log to server..."));
    QVERIFY(bench.node.pendingUploads().isEmpty());
    QVERIFY(!QFile::exists(device(ARCHIVE)));

    writeDeviceFile("/var/log/syslog", "a line\n");
    // The failed attempt recorded no upload time, so the very next tick is due again and need not
    // wait an hour.
    bench.node.tickLogsClock();
    waitForUpload(bench.node);
    QCOMPARE(bench.node.hooks, QStringList{"logsSent"});
    const QStringList sent = uploads(WRITER);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(zipEntries(serverHomes->filePath("writer/" + sent.first())),
             QStringList{"var/log/syslog"});
}

void TestLogUpload::noArchivePathPacksNothing()
{
    // The program's configuration names no archive.
    NodeBench bench{QString()};
    useAccount(bench.node, WRITER);
    enable(bench.node);
    QVERIFY(QDir().mkpath(device("/home/pi")));
    // The directory holds no files at this point, so any file found after the tick was made by the
    // packing. Hidden files must be listed too, because a name such as ".zip" starts with a dot.
    QVERIFY(QDir::setCurrent(device("/home/pi")));

    MessageLog log;
    bench.node.tickLogsClock();
    // zip would have made ".zip" here.
    QCOMPARE(QDir::current().entryList(QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(log.messages.contains("Log archive path is not configured"));
    QVERIFY(log.messages.contains("ret func send log to server part 2 false"));
    QVERIFY(bench.node.pendingUploads().isEmpty());
    QVERIFY(uploads(WRITER).isEmpty());
}

void TestLogUpload::failedUploadIsRetried_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("directory");
    // When false, the node is pointed at a port on which nothing listens.
    QTest::addColumn<bool>("listening");
    // A part of the server's or Qt's error text, enough to show that the upload failed for the
    // intended cause and not for another.
    QTest::addColumn<QString>("reason");

    QTest::newRow("wrong password")
        << WRITER << "Wr0ngLogs9" << TOP << true << "Logging in to 127.0.0.1 failed";
    QTest::newRow("server refuses the file")
        << KEEPER << ACCOUNTS[KEEPER].password << TOP << true << "Not enough privileges";
    QTest::newRow("password with URL characters, no such directory")
        << ODD << ACCOUNTS[ODD].password << "/missing/" << true << "No such file or directory";
    QTest::newRow("nobody listening")
        << WRITER << ACCOUNTS[WRITER].password << TOP << false << "Connection refused";
}

void TestLogUpload::failedUploadIsRetried()
{
    QFETCH(QString, account);
    QFETCH(QString, password);
    QFETCH(QString, directory);
    QFETCH(bool, listening);
    QFETCH(QString, reason);

    QUrl url = serverUrl(directory);
    if (!listening) {
        // Listening for a moment makes the system pick a free port. The probe closes at the end of
        // this block, so connecting to that port afterwards is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        url.setPort(probe.serverPort());
    }
    NodeBench bench(ARCHIVE);
    bench.node.setLogServer(url, ACCOUNTS[account].user, password);
    // Two hours ago is past the limit of 3600 seconds, so an upload is due. A real time, unlike
    // none at all, also shows whether a failure changes it.
    const QDateTime last = QDateTime::currentDateTime().addSecs(-7200);
    enable(bench.node, last);

    MessageLog log;
    bench.node.tickLogsClock();
    waitForUpload(bench.node);
    const QString failure = lineStartingWith(log, "Failed to send logs: ");
    QVERIFY2(failure.contains(reason), qPrintable(log.messages.join('\n')));
    QVERIFY(!log.messages.contains("Logs were sent"));
    QVERIFY(bench.node.hooks.isEmpty());
    // The time moves on success only. This is what makes the next tick try again.
    QCOMPARE(bench.node.lastLogsUpload(), last);
    // Looks into every account's directory, so a file left by an aborted upload or stored under
    // another account is found.
    for (const QString& name : ACCOUNTS.keys())
        QVERIFY(uploads(name).isEmpty());

    // The next tick packs and sends again; with the account put right it gets through.
    useAccount(bench.node, WRITER);
    // The log is not cleared in between, so the password check at the end covers the failed and
    // the successful attempt.
    bench.node.tickLogsClock();
    waitForUpload(bench.node);
    QVERIFY(log.messages.contains("Logs were sent"));
    QCOMPARE(bench.node.hooks, QStringList{"logsSent"});
    QCOMPARE(uploads(WRITER).size(), 1);
    QVERIFY(bench.node.lastLogsUpload() > last);

    // The first password belongs to the failed attempt and the second to the one that got through.
    verifyNoPassword(log, {password, ACCOUNTS[WRITER].password});
}

void TestLogUpload::unusableServerIsNoSuccess_data()
{
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("line");

    // A server that was never set and one set to an empty URL must end with the same line.
    QTest::newRow("never configured") << false << QString() << "Log server is not configured";
    QTest::newRow("empty URL") << true << QString() << "Log server is not configured";
    // Qt can also write to local files, which would look like a successful upload. The %1 is
    // replaced with the sandbox root, so such a copy would land in the "collected" directory
    // checked below.
    QTest::newRow("local file URL") << true << "file://localhost%1/collected/"
                                    << "Log server is not an ftp URL: file://";
    // The scheme is right, but the three slashes leave the host empty.
    QTest::newRow("no host") << true << "ftp:///collected/"
                             << "Log server is not an ftp URL: ";
}

void TestLogUpload::unusableServerIsNoSuccess()
{
    QFETCH(bool, configured);
    QFETCH(QString, baseUrl);
    QFETCH(QString, line);
    QVERIFY(QDir().mkpath(device("/collected")));
    // Left from an earlier upload: with no server to send to, nothing is
    // packed, so neither rm nor zip touches it.
    writeDeviceFile(ARCHIVE, "earlier archive");
    NodeBench bench(ARCHIVE);
    // Only one row has a %1, and Qt prints a warning when arg finds nothing to replace.
    if (configured)
        bench.node.setLogServer(QUrl(baseUrl.contains("%1") ? baseUrl.arg(root) : baseUrl),
                                ACCOUNTS[WRITER].user, ACCOUNTS[WRITER].password);
    enable(bench.node);

    MessageLog log;
    bench.node.tickLogsClock();
    // The expected text is just the start of the line, as the rest can hold the sandbox path,
    // which differs from run to run.
    QVERIFY2(!lineStartingWith(log, line).isEmpty(), qPrintable(log.messages.join('\n')));
    QVERIFY(bench.node.pendingUploads().isEmpty());
    QVERIFY(!log.messages.contains("Logs were sent"));
    QVERIFY(bench.node.hooks.isEmpty());
    QVERIFY(!bench.node.lastLogsUpload().isValid());
    // Shows that the file URL was refused and not written to.
    QCOMPARE(QDir(device("/collected")).entryList(QDir::Files), QStringList());
    verifyNoPassword(log, {ACCOUNTS[WRITER].password});
    QFile archive(device(ARCHIVE));
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // The old content is not a valid archive, so even an attempt to pack over it would change or
    // remove it.
    QCOMPARE(archive.readAll(), QByteArray("earlier archive"));
}

void TestLogUpload::hungZipIsStopped()
{
    // A zip that begins the archive and then hangs, first on the PATH.
    QTemporaryDir tools;
    QVERIFY(tools.isValid());
    QFile zip(tools.filePath("zip"));
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // The script expects the archive path as its second argument. It writes its process id beside
    // itself, and exec then replaces the shell with sleep under the same id, so the id names the
    // process that hangs. The 600 seconds are far beyond the time limit set below.
    zip.write("#!/bin/sh\n"
              "printf partial > \"$2\"\n"
              "echo $$ > \"$(dirname \"$0\")/pid\"\n"
              "exec sleep 600\n");
    // The script must be closed before it is run: its content has to be on disk, and Linux refuses
    // to execute a file that is still open for writing.
    zip.close();
    QVERIFY(zip.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    // The rest of the search path is kept, so the shell, dirname and sleep are still found.
    qputenv("PATH", QFile::encodeName(tools.path()) + ":" + path);

    NodeBench bench(ARCHIVE);
    useAccount(bench.node, WRITER);
    enable(bench.node);
    // Long enough for the stand-in to have begun the archive on a loaded
    // machine; what is checked holds even if it had not.
    bench.node.setLogPackingTimeLimit(std::chrono::seconds(2));
    MessageLog log;
    bench.node.tickLogsClock();
    // Restored right after the tick and before the first check, since a failed check leaves the
    // function at once and later tests would then find the hanging zip. Packing is over when the
    // tick returns.
    qputenv("PATH", path);

    QVERIFY2(log.messages.contains("zip did not end within 2000 ms and was stopped"),
             qPrintable(log.messages.join('\n')));
    QVERIFY(log.messages.contains("ret func send log to server part 2 false"));
    QVERIFY(!log.messages.contains("log to server..."));
    QVERIFY(bench.node.pendingUploads().isEmpty());
    // The half-written archive must be removed, not only left unsent.
    QVERIFY(!QFile::exists(device(ARCHIVE)));
    QFile pid(tools.filePath("pid"));
    // The file is missing if the script was stopped before it wrote its id; there is then no
    // process to look for.
    if (pid.open(QIODevice::ReadOnly)) {
        const pid_t stopped = pid_t(pid.readAll().trimmed().toLongLong());
        QVERIFY(stopped > 0);
        // Signal 0 sends nothing and only asks whether the process exists. A killed process that
        // its parent has not waited for still counts as existing, so ESRCH shows that the node
        // both stopped it and collected it.
        QCOMPARE(::kill(stopped, 0), -1);
        QCOMPARE(errno, ESRCH);
    }

    // The next minute packs with a zip that works, and sends.
    bench.node.tickLogsClock();
    waitForUpload(bench.node);
    // One hook for two ticks: the stopped attempt did not report that logs were sent.
    QCOMPARE(bench.node.hooks, QStringList{"logsSent"});
    QCOMPARE(uploads(WRITER).size(), 1);
}

// The tests need an event loop for the network and the processes but no display.
QTEST_GUILESS_MAIN(TestLogUpload)
#include "tst_log_upload.moc"
