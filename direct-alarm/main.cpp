#include "alarm/v_direct_alarm_sender.h"
#include "platform/v_termination_signals.h"

#include <QBluetoothAddress>
#include <QCoreApplication>
#include <csignal>

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    // Stopped before the node confirmed the write, the alarm was not sent.
    const VTerminationSignals stopSignals(1);

    VDirectAlarmSender sender(nullptr);
    QObject::connect(
        &sender, &VDirectAlarmSender::alarmSendingFinished, &sender,
        [](bool success) { QCoreApplication::exit(success ? 0 : 1); }, Qt::DirectConnection);

    // Started from inside the event loop: an attempt that fails at once must
    // still find a loop to end.
    const QBluetoothAddress address(QCoreApplication::arguments().value(1));
    QMetaObject::invokeMethod(
        &sender, [&sender, address] { sender.start(address); }, Qt::QueuedConnection);
    return QCoreApplication::exec();
}
