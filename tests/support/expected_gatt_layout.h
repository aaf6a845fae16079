/*
 * Describes the GATT characteristics a node is expected to offer and checks a discovered service
 * against them. expectedBaseLayout() builds the ordered list of 32 shared characteristics; a test
 * may append a role's own before it passes the list to compareLayout(). The comparison goes by
 * index, so order counts as much as content. Failures are reported through QtTest's macros.
 */
#pragma once

#include "v_memory_central.h"

#include <QBluetoothUuid>
#include <QList>
#include <QLowEnergyCharacteristic>
#include <QtTest>

// Takes the text form without braces, in either case of letters. Text that is no UUID yields a
// null one instead of an error, so a typing mistake in the tables below shows up only as a
// mismatch in compareLayout().
inline QBluetoothUuid uuid(const char* text)
{
    return QBluetoothUuid(QString::fromLatin1(text));
}

// Filled by position in the brace lists below: UUID, value, readable, writable. Swapping the two
// flags would still compile.
struct ExpectedDescriptor {
    QBluetoothUuid uuid;
    QByteArray value;
    bool readable;
    bool writable;
};
// The properties are compared for equality, so a characteristic that offers more than listed here
// fails as well. It has no field for a value, since compareLayout() expects each to be empty.
struct ExpectedCharacteristic {
    QBluetoothUuid uuid;
    QLowEnergyCharacteristic::PropertyTypes properties;
    QList<ExpectedDescriptor> descriptors;
};

// The client configuration descriptor of a notifying characteristic, as a
// central finds it before subscribing.
inline QList<ExpectedDescriptor> expectedClientConfiguration()
{
    // Two zero bytes are the standard's state with neither notifications nor indications enabled.
    // A central writes here to subscribe, hence writable.
    return {{QBluetoothUuid(QBluetoothUuid::ClientCharacteristicConfiguration), QByteArray(2, '\0'),
             true, true}};
}

// The layout every node shares, as the Halvex knows it, written out
// independently of the classes. A role's own characteristics follow it.
inline QList<ExpectedCharacteristic> expectedBaseLayout()
{
    const auto notify = QLowEnergyCharacteristic::Notify;
    const auto write = QLowEnergyCharacteristic::Write;
    const auto read = QLowEnergyCharacteristic::Read;
    const QList<ExpectedDescriptor> cccd = expectedClientConfiguration();
    // Read-only, unlike the client configuration: four zero bytes here, twelve in deviceFlags
    // below. Both length and content are compared.
    const QList<ExpectedDescriptor> apFlags = {
        {uuid("00000001-0000-1000-8000-00805f9b34fb"), QByteArray(4, '\0'), true, false}};
    const QList<ExpectedDescriptor> deviceFlags = {
        {uuid("00000002-0000-1000-8000-00805f9b34fb"), QByteArray(12, '\0'), true, false}};

    // These take the indexes 0 to 6. The UUID at index 0 is also that of the descriptor in
    // deviceFlags; the two do not clash, as characteristics and descriptors are compared in
    // separate lists.
    QList<ExpectedCharacteristic> layout = {
        {uuid("00000002-0000-1000-8000-00805f9b34fb"), notify, cccd},
        {uuid("00000001-0000-1000-8000-00805f9b34fb"), write, {}},
        {uuid("49C0F63B-38A4-4007-8D14-AA03AA87C104"), write, {}},
        {uuid("F4A1F558-F4F1-4954-BCFF-867DA0F3A96F"), write, {}},
        {uuid("B31EE1B5-597D-4A39-A124-58832DF9BE4E"), write, {}},
        {uuid("875F5405-F5E1-4621-A96C-87D0176AA369"), write, {}},
        {uuid("39D2F309-CC60-4E3D-97BC-D145B806EFAF"), notify, cccd},
    };
    // Ten readable characteristics with the same descriptor, at indexes 7 to 16.
    for (const char* slot :
         {"96977886-3989-4050-B3EC-533B42D0B67D", "AC90933A-ED48-4FD6-8D3F-92B8C716B043",
          "5A1E2807-C4EF-4554-92D5-B590B0EE65EF", "7F0DC3E9-01CE-46BA-A74C-295276553D1D",
          "659630B1-0FF1-40FA-BE91-64275897FDDB", "4B34EF9C-BEEF-4ED1-B2E9-C8E93FD1322F",
          "67C11BCE-4B85-4F2D-A9B8-7E96D987A875", "35008B29-6EA4-4F21-8EEC-DE308DDCB1A7",
          "C1F68BEF-0091-42B9-ACF3-94ABD97B9026", "8E92A46F-2715-4A45-9B51-E47DBFA2CB4C"})
        layout.append({uuid(slot), read, apFlags});
    layout.append({uuid("14A40AA8-ED73-47D3-9845-CD3237B9E979"), write, {}});
    layout.append({uuid("092EE1A3-70D2-4B1E-93EE-451771895192"), write, {}});
    // This UUID and the next differ only in the last two digits of their first group, 12 and 23.
    layout.append({uuid("C2734312-FA44-4E72-B07C-C48C8EDBCBC2"), write, {}});
    layout.append({uuid("C2734323-FA44-4E72-B07C-C48C8EDBCBC2"), write, {}});
    layout.append({uuid("ADC33DA8-8171-4D69-ABB6-903954A9A9C2"), notify, cccd});
    // Five more readable ones, at indexes 22 to 26, with the twelve-byte descriptor instead.
    for (const char* slot :
         {"D5E8BCAB-C6CE-4648-BEA8-99D922D3DC2D", "0FE43F5F-090D-4A10-9BF7-66253FCA62E7",
          "3845DA40-F9F6-4B6D-9BFE-08E4D87E8695", "4CCA74EE-F462-435D-836F-F6B1C97EC801",
          "8C58365A-159C-438B-98B3-50679F4C3B87"})
        layout.append({uuid(slot), read, deviceFlags});
    layout.append({uuid("5956FEBC-5605-4D60-876E-F2BACBA9D882"), notify, cccd});
    layout.append({uuid("9F153066-E824-4301-B634-B85223ED7F69"), write, {}});
    layout.append({uuid("DD3E3FB8-0D4D-4FDF-A33C-02616FB37893"), read, {}});
    layout.append({uuid("25878F44-2CF9-4ABD-9019-274A633A6C4C"), write, {}});
    layout.append({uuid("8CC10A5B-3290-4F9E-80CF-9BF85440AC5B"), notify, cccd});
    // The last entry has index 31, so a role's first own characteristic belongs at index 32.
    return layout;
}

// Compares a discovered service with the expected layout, characteristic by
// characteristic. A failure returns from here only: the caller checks
// QTest::currentTestFailed() if it goes on.
inline void compareLayout(const QVector<VGattDatabase::Characteristic>& actual,
                          const QList<ExpectedCharacteristic>& expected)
{
    // QCOMPARE returns from this function when it fails, so the loop below can index both lists
    // without a further check.
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        // Names the place in failure messages, for example "3: {f4a1f558-...}" for the fourth
        // characteristic.
        const QByteArray where = QByteArray::number(i) + ": " + expected[i].uuid.toByteArray();
        QVERIFY2(actual[i].uuid == expected[i].uuid, where);
        QVERIFY2(actual[i].properties == expected[i].properties, where);
        QVERIFY2(actual[i].value.isEmpty(), where);
        // Guards the inner loop in the same way: equal counts keep the index d within both
        // descriptor lists.
        QCOMPARE(actual[i].descriptors.size(), expected[i].descriptors.size());
        for (int d = 0; d < expected[i].descriptors.size(); ++d) {
            QVERIFY2(actual[i].descriptors[d].uuid == expected[i].descriptors[d].uuid, where);
            QCOMPARE(actual[i].descriptors[d].value, expected[i].descriptors[d].value);
            QCOMPARE(actual[i].descriptors[d].readable, expected[i].descriptors[d].readable);
            QCOMPARE(actual[i].descriptors[d].writable, expected[i].descriptors[d].writable);
        }
    }
}
