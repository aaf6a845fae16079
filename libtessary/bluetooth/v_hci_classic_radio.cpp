/*
 * Carries out adapter lookup, inquiry and name reading with libbluetooth's blocking calls. Lookup
 * and inquiry take a device number or address, while readRemoteName needs the socket that a
 * successful open leaves behind. Failures come back as a null address, a negative number, false or
 * nothing.
 */
#include "bluetooth/v_hci_classic_radio.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <vector>

namespace
{
// The longest name a device reports, with room for its terminator.
constexpr int NAME_LENGTH = 248;

QBluetoothAddress toAddress(const bdaddr_t& address)
{
    // Holds the 17 characters of XX:XX:XX:XX:XX:XX and the terminator.
    char text[18] = {};
    ba2str(&address, text);
    return QBluetoothAddress(QString::fromLatin1(text));
}
} // namespace

VHciClassicRadio::~VHciClassicRadio()
{
    close();
}

QBluetoothAddress VHciClassicRadio::defaultAdapter()
{
    const int device = hci_get_route(nullptr);
    bdaddr_t address{};
    if (device < 0 || hci_devba(device, &address) < 0)
        return QBluetoothAddress();
    return toAddress(address);
}

int VHciClassicRadio::deviceId(const QBluetoothAddress& adapter)
{
    if (adapter.isNull())
        return hci_get_route(nullptr);
    return hci_devid(adapter.toString().toLatin1().constData());
}

bool VHciClassicRadio::open(int device)
{
    // Gives up the socket of an earlier open first; overwriting it would leak the descriptor.
    close();
    socket = hci_open_dev(device);
    return socket >= 0;
}

void VHciClassicRadio::close()
{
    if (socket >= 0)
        hci_close_dev(socket);
    // Makes a second close harmless, such as the destructor's after an explicit one.
    socket = -1;
}

std::optional<QList<QBluetoothAddress>> VHciClassicRadio::inquiry(int device, int length,
                                                                  int maxResponses)
{
    std::vector<inquiry_info> results(static_cast<std::size_t>(maxResponses));
    // Given a non-null buffer, hci_inquiry fills it instead of allocating one, so the vector keeps
    // ownership and nothing needs freeing.
    inquiry_info* found = results.data();
    const int count = hci_inquiry(device, length, maxResponses, nullptr, &found, IREQ_CACHE_FLUSH);
    // Only a negative count is a failure; a count of 0 gives an empty list, meaning that nobody
    // answered.
    if (count < 0)
        return std::nullopt;
    QList<QBluetoothAddress> addresses;
    for (int i = 0; i < count && i < maxResponses; ++i)
        addresses.append(toAddress(found[i].bdaddr));
    return addresses;
}

std::optional<QString> VHciClassicRadio::readRemoteName(const QBluetoothAddress& address)
{
    bdaddr_t remote{};
    if (socket < 0 || str2ba(address.toString().toLatin1().constData(), &remote) < 0)
        return std::nullopt;
    char name[NAME_LENGTH] = {};
    // No timeout of the call's own: the controller's page timeout ends it.
    if (hci_read_remote_name(socket, &remote, NAME_LENGTH, name, 0) < 0)
        return std::nullopt;
    // Guarantees an end for fromUtf8, which leaves at most 247 bytes of name.
    name[NAME_LENGTH - 1] = '\0';
    return QString::fromUtf8(name);
}
