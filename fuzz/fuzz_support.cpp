/*
 * Cuts a fuzz input into records, sets up Qt for the run and turns a failed check or a fatal Qt
 * message into an abort.
 */
#include "fuzz_support.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

namespace fuzz
{

namespace
{
void dropMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
    }
}
} // namespace

void startApplication()
{
    // QCoreApplication keeps references to argc and argv, so both must outlive this call.
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance())
        return;
    qInstallMessageHandler(dropMessage);
    new QCoreApplication(argc, argv);
}

bool Records::next(Record& record)
{
    if (position >= size)
        return false;
    record.selector = data[position++];
    size_t length = 0;
    for (int i = 0; i < lengthBytes && position < size; ++i)
        length |= size_t(data[position++]) << (8 * i);
    // A length past the end is cut to what remains: with one length byte, 05 FF 41 42 gives
    // selector 5 and payload 41 42.
    if (length > size - position)
        length = size - position;
    record.payload = QByteArray(reinterpret_cast<const char*>(data + position), int(length));
    position += length;
    return true;
}

void fail(const char* file, int line, const char* condition)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

} // namespace fuzz
