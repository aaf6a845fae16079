/*
 * Binds a Unix datagram socket in systemd's place and checks what the notifier sends there:
 * READY=1 once it is told to be ready, then WATCHDOG=1 repeatedly. The environment must name the
 * socket before the notifier is built; the test then takes the datagrams one by one while the
 * event loop runs. Both a socket file and an abstract name are tried.
 */
#include "platform/v_service_notifier.h"

#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// systemd's end of the notification socket: a datagram socket the test binds.
class NotificationSocket
{
public:
    explicit NotificationSocket(const QByteArray& name)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.constData(), size_t(name.size()));
        // systemd writes an abstract name with a leading @, while the kernel expects a zero byte
        // in that place.
        if (name.startsWith('@'))
            address.sun_path[0] = '\0';
        // The length ends with the name: in an abstract address trailing zero bytes would count as
        // part of the name, and the datagrams would go to another address.
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotificationSocket() { close(fd); }

    // The next datagram, with the event loop running meanwhile (the
    // watchdog's pings come from a timer of the loop); empty if none came
    // within a limit far beyond any interval of the test.
    QByteArray next() const
    {
        QDeadlineTimer limit(std::chrono::seconds(60));
        while (!limit.hasExpired()) {
            QCoreApplication::processEvents();
            pollfd waiting = {fd, POLLIN, 0};
            if (poll(&waiting, 1, 10) == 1) {
                char buffer[256];
                const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
                // A failed receive returns -1, which becomes an empty array.
                return QByteArray(buffer, int(std::max<ssize_t>(size, 0)));
            }
        }
        return {};
    }

    bool bound = false;

private:
    int fd = -1;
};

class TestServiceNotifier : public QObject
{
    Q_OBJECT
private slots:
    void readyThenWatchdogPings_data();
    void readyThenWatchdogPings();
    void cleanup();

private:
    QTemporaryDir directory;
};

void TestServiceNotifier::readyThenWatchdogPings_data()
{
    QTest::addColumn<QByteArray>("socketName");
    QTest::newRow("socket file") << directory.filePath(QStringLiteral("notify")).toLocal8Bit();
    QTest::newRow("abstract socket")
        << QByteArray("@tessary-notify-test-") + QByteArray::number(getpid());
}

void TestServiceNotifier::readyThenWatchdogPings()
{
    QFETCH(QByteArray, socketName);
    const NotificationSocket systemd(socketName);
    QVERIFY(systemd.bound);
    qputenv("NOTIFY_SOCKET", socketName);
    // 20000 microseconds are 20 ms, so two pings fit far within the limit of next().
    qputenv("WATCHDOG_USEC", "20000");
    qputenv("WATCHDOG_PID", QByteArray::number(getpid()));

    VServiceNotifier notifier;
    notifier.ready();
    QCOMPARE(systemd.next(), QByteArray("READY=1"));
    QCOMPARE(systemd.next(), QByteArray("WATCHDOG=1"));
    QCOMPARE(systemd.next(), QByteArray("WATCHDOG=1"));
}

void TestServiceNotifier::cleanup()
{
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
}

QTEST_GUILESS_MAIN(TestServiceNotifier)
#include "tst_service_notifier.moc"
