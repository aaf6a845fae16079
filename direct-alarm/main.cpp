/*
 * Makes one attempt to raise the alarm on another node and reports the outcome as the exit status.
 * The command line is handled first and may end the program there. Otherwise the address and
 * adapter are handed to a sender that works inside the event loop, and its finishing signal ends
 * that loop.
 */
#include "alarm/v_direct_alarm_sender.h"
#include "platform/v_program_start.h"

#include <QBluetoothAddress>
#include <QCoreApplication>

namespace
{
const VCommandLine::ValueOption ADAPTER{
    "adapter", "ADAPTER",
    "      --adapter ADAPTER\n"
    "                 the local Bluetooth adapter to reach the node through, by\n"
    "                 its name (hci1) or its address; BlueZ's default adapter\n"
    "                 when not given\n"};

// Holds a pointer to ADAPTER, so that option must live as long as this table.
const VCommandLine::Usage USAGE{
    "direct-alarm",
    "ADDRESS",
    "Raises the alarm on another node, as a Bluetooth Low Energy central: it\n"
    "listens for the node at ADDRESS (six hexadecimal pairs separated by colons,\n"
    "e.g. 01:23:45:67:89:AB) for up to 20 seconds, connects to it, writes the\n"
    "alarm into its configuration and waits for the node to confirm the write,\n"
    "all within 30 seconds.\n",
    "  0  the node confirmed the alarm\n"
    "  1  no alarm was confirmed: ADDRESS is missing or not an address, ADAPTER\n"
    "     is no adapter, the node was not heard, it did not answer or is busy\n"
    "     with another central, it did not confirm within 30 seconds, or SIGTERM\n"
    "     or SIGINT stopped the attempt\n",
    VCommandLine::Central,
    &ADAPTER};
} // namespace

int main(int argc, char* argv[])
{
    // Stopped before the node confirmed the write, the alarm was not sent.
    const VProgramStart programStart(argc, argv, USAGE, 1);
    // A status here ends the program before any sender exists; an empty one lets the attempt go
    // on.
    if (const std::optional<int> status = programStart.endStatus())
        return *status;

    VDirectAlarmSender sender(nullptr);
    // Connected before the start is queued, so even an immediate result is caught: true ends the
    // loop with 0, false with 1.
    QObject::connect(
        &sender, &VDirectAlarmSender::alarmSendingFinished, &sender,
        [](bool success) { QCoreApplication::exit(success ? 0 : 1); }, Qt::DirectConnection);

    const std::vector<std::string> operands = VCommandLine::operands(argc, argv, USAGE);
    // With no operand the address is null, and the sender is still started with it.
    const QBluetoothAddress address(
        operands.empty() ? QString() : QString::fromLocal8Bit(operands.front().c_str()));
    const QString adapter =
        QString::fromLocal8Bit(VCommandLine::optionValue(argc, argv, USAGE).value_or("").c_str());
    // Started from inside the event loop: an attempt that fails at once must
    // still find a loop to end.
    QMetaObject::invokeMethod(
        &sender, [&sender, address, adapter] { sender.start(address, adapter); },
        Qt::QueuedConnection);
    return QCoreApplication::exec();
}
