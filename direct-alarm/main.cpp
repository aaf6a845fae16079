#include "alarm/v_direct_alarm_sender.h"
#include "platform/v_program_start.h"

#include <QBluetoothAddress>
#include <QCoreApplication>

int main(int argc, char* argv[])
{
    // Stopped before the node confirmed the write, the alarm was not sent.
    const VProgramStart programStart(
        argc, argv,
        {"direct-alarm", "ADDRESS",
         "Raises the alarm on another node, as a Bluetooth Low Energy central: it\n"
         "connects to the node at ADDRESS (six hexadecimal pairs separated by colons,\n"
         "e.g. 01:23:45:67:89:AB), writes the alarm into its configuration and waits\n"
         "at most 30 seconds for the node to confirm the write.\n",
         "  0  the node confirmed the alarm\n"
         "  1  no alarm was confirmed: ADDRESS is missing or not an address, no node\n"
         "     answers there or it is busy with another central, it did not confirm\n"
         "     within 30 seconds, or SIGTERM or SIGINT stopped the attempt\n",
         VCommandLine::Central},
        1);
    if (const std::optional<int> status = programStart.endStatus())
        return *status;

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
