// The baseline of bench/command-server: Qt's TCP server alone, giving every
// connection a thread of its own as the cane's command server does, and sending
// back each read's bytes. Prints "port N" once it listens on loopback.
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <cstdio>

namespace
{
class EchoThread : public QThread
{
public:
    EchoThread(qintptr descriptor, QObject* parent) : QThread(parent), descriptor(descriptor) {}

protected:
    void run() override
    {
        QTcpSocket socket;
        if (!socket.setSocketDescriptor(descriptor))
            return;
        connect(
            &socket, &QTcpSocket::readyRead, &socket, [&socket] { socket.write(socket.readAll()); },
            Qt::DirectConnection);
        connect(
            &socket, &QTcpSocket::disconnected, &socket, [this] { exit(); }, Qt::DirectConnection);
        exec();
    }

private:
    const qintptr descriptor;
};

class EchoServer : public QTcpServer
{
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* thread = new EchoThread(descriptor, this);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
    }
};
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    EchoServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("port %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
