/*
 * Translates a bus name into the address of a Bluetooth adapter, either from the environment on
 * the simulated radio or by asking the kernel over a raw HCI socket. In both cases a null address
 * stands for no match.
 */
#include "v_adapter_lookup.h"

#include <QDebug>
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr int MAX_ADAPTERS = 16;

QBluetoothAddress simulatedAdapter(const QString& bus)
{
    if (bus != QLatin1String("UART"))
        return QBluetoothAddress();
    // The same default as the simulated radio's own.
    return QBluetoothAddress(qEnvironmentVariableIsEmpty("TESSARY_SIM_ADDRESS")
                                 ? QStringLiteral("02:00:00:00:00:01")
                                 : qEnvironmentVariable("TESSARY_SIM_ADDRESS"));
}

QBluetoothAddress hciAdapter(const QString& bus)
{
    const int hciSocket = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
    if (hciSocket < 0) {
        qDebug() << "Can't open HCI socket.";
        return QBluetoothAddress();
    }
    // The request is a header followed by its entries in one block. dev_num tells the kernel how
    // many entries fit and comes back as the number it filled in.
    const size_t listSize = sizeof(hci_dev_list_req) + MAX_ADAPTERS * sizeof(hci_dev_req);
    std::unique_ptr<char[]> buffer(new char[listSize]());
    auto* list = reinterpret_cast<hci_dev_list_req*>(buffer.get());
    list->dev_num = MAX_ADAPTERS;
    if (::ioctl(hciSocket, HCIGETDEVLIST, list) < 0) {
        qDebug() << "Can't get device list";
        ::close(hciSocket);
        return QBluetoothAddress();
    }
    QBluetoothAddress found;
    for (int i = 0; i < list->dev_num && i < MAX_ADAPTERS; ++i) {
        hci_dev_info info = {};
        info.dev_id = list->dev_req[i].dev_id;
        // An adapter that cannot be queried is passed over, and the search goes on.
        if (::ioctl(hciSocket, HCIGETDEVINFO, &info) < 0)
            continue;
        // The low four bits of the type hold the bus; the bits above describe the kind of
        // controller.
        const char* busName = hci_bustostr(info.type & 0x0f);
        if (busName && bus == QLatin1String(busName)) {
            // Seventeen characters such as 02:00:00:00:00:01 and the terminating zero.
            char text[18] = {};
            ba2str(&info.bdaddr, text);
            found = QBluetoothAddress(QString::fromLatin1(text));
        }
    }
    ::close(hciSocket);
    return found;
}
} // namespace

QBluetoothAddress VAdapterLookup::getAdapterAddress(const QString& bus)
{
    if (qEnvironmentVariable("TESSARY_BLE") == QLatin1String("sim"))
        return simulatedAdapter(bus);
    return hciAdapter(bus);
}
