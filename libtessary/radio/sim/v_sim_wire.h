#pragma once

#include "radio/v_gatt_database.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// The text forms of the simulated radio: the advertisement file and the lines
// of its wire, one JSON object per line, for both ends of a connection. Keys
// go out in the order of doc/simulated-radio.md, which QJsonObject, sorting
// its keys, cannot keep.
class VSimWire
{
public:
    struct Request {
        enum Operation { Services, Read, Write };

        // Absent when the line carries no usable id.
        std::optional<qint64> id;
        Operation operation = Services;
        QBluetoothUuid service;
        QBluetoothUuid characteristic;
        // Null when the request is about the characteristic itself.
        QBluetoothUuid descriptor;
        QByteArray value;
    };

    enum class Parse { Request, Malformed, NotAnObject };

    // A line longer than this is no request of a GATT central; the node drops
    // the central rather than buffer it.
    static constexpr int MAX_LINE_LENGTH = 64 * 1024;

    // Fills `request` (its id even when the rest is malformed) and, for a
    // malformed request, `error`.
    static Parse parseRequest(const QByteArray& line, Request* request, QString* error);

    static QByteArray servicesReply(qint64 id, const QVector<VGattDatabase::Service>& services);
    static QByteArray valueReply(qint64 id, const QByteArray& value);
    static QByteArray okReply(qint64 id);
    // A request without a usable id is answered with a null id.
    static QByteArray errorReply(std::optional<qint64> id, const QString& error);
    static QByteArray notification(const QBluetoothUuid& service,
                                   const QBluetoothUuid& characteristic, const QByteArray& value);

    // What a node sends to the central: the replies to the central's requests
    // below, and notifications.
    struct Reply {
        enum Kind { Services, Ok, Error, Notification };

        Kind kind = Ok;
        // Absent for a notification, and for an error about a request that
        // carried no usable id.
        std::optional<qint64> id;
        // Of a services reply: UUIDs, properties and descriptor UUIDs; the
        // wire carries no values with them.
        QVector<VGattDatabase::Service> services;
        // Of an error reply.
        QString error;
    };

    static QByteArray servicesRequest(qint64 id);
    static QByteArray writeRequest(qint64 id, const QBluetoothUuid& service,
                                   const QBluetoothUuid& characteristic, const QByteArray& value);
    // False, with the reason in `problem`, for a line that is none of the
    // node's: not a JSON object, another op, or a field missing or malformed.
    static bool parseReply(const QByteArray& line, Reply* reply, QString* problem);

    static QByteArray advertisement(const QBluetoothAddress& address, const QString& name,
                                    const QList<QBluetoothUuid>& services, bool txPower);

    // 36 lower-case characters without braces.
    static QString uuidText(const QBluetoothUuid& uuid);
};
