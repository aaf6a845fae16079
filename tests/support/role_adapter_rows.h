#pragma once

#include "test_peripheral.h"

#include <QStringList>
#include <QtTest>
#include <initializer_list>

// One byte of a role's share of the configuration record and the request
// it makes: a three-state byte asks for "<request> 0" (1) or "<request> 1"
// (any other non-zero value), a one-shot byte for "<request>".
struct ConfigurationByte {
    int offset;
    const char* request;
    bool threeState;
};

// Rows of columns "value" and "requests": each byte with each of a few values
// alone in an otherwise empty record of `length` bytes.
inline void addConfigurationByteRows(std::initializer_list<ConfigurationByte> bytes, int length)
{
    for (const ConfigurationByte& b : bytes) {
        for (const uchar v : {0x00, 0x01, 0x02, 0x7f, 0x80, 0xff}) {
            QByteArray value(length, '\0');
            value[b.offset] = char(v);
            QStringList expected;
            if (v != 0)
                expected.append(b.threeState ? QString("%1 %2").arg(b.request).arg(v != 1)
                                             : QString(b.request));
            QTest::addRow("byte %d = %02x", b.offset, v) << value << expected;
        }
    }
}

// Rows of columns "value" and "requests" for the peripherals' addresses
// record: the other node at 00:11:22:33:44:55, requested as `otherNodeLine`,
// then the audio module at 01:23:45:67:89:AB.
inline void addPeripheralsAddressesRows(const QString& otherNodeLine)
{
    const QByteArray other = hex("5544332211000000"); // 00:11:22:33:44:55
    const QByteArray audio = hex("ab89674523010000"); // 01:23:45:67:89:AB
    const QByteArray none(8, '\0');
    const QString audioLine = "audioModule 01:23:45:67:89:AB";

    QTest::newRow("empty") << QByteArray() << QStringList();
    QTest::newRow("7 bytes") << other.left(7) << QStringList();
    QTest::newRow("8 bytes") << other << QStringList{otherNodeLine};
    QTest::newRow("12 bytes") << other + audio.left(4) << QStringList{otherNodeLine};
    QTest::newRow("15 bytes") << other + audio.left(7) << QStringList{otherNodeLine};
    QTest::newRow("both") << other + audio << QStringList{otherNodeLine, audioLine};
    QTest::newRow("both and more")
        << other + audio + hex("ffff") << QStringList{otherNodeLine, audioLine};
    QTest::newRow("no other node") << none + audio << QStringList{audioLine};
    QTest::newRow("no audio module") << other + none << QStringList{otherNodeLine};
    QTest::newRow("neither") << none + none << QStringList();
    QTest::newRow("bits above the address") << hex("554433221100ffff") + hex("ab8967452301ffff")
                                            << QStringList{otherNodeLine, audioLine};
    QTest::newRow("only bits above the address")
        << hex("000000000000ffff") + hex("0000000000000100") << QStringList();
}
