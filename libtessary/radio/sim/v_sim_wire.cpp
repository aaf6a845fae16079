/*
 * Writes and reads the simulated radio's JSON text for both ends: the node parses requests and
 * builds replies, the central builds requests and parses replies. The builders join pieces that
 * are already JSON text, so members keep the order of the call. The parsers take one line, let
 * VJsonReader decode it, then check the fields they use one by one and stop at the first bad one
 * with a reason. No state is kept between calls.
 */
#include "radio/sim/v_sim_wire.h"

#include "platform/v_json_reader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <iterator>
#include <utility>

namespace
{
using Members = std::initializer_list<std::pair<const char*, QByteArray>>;

// The separators of the advertisement file, which people read too, and of
// the wire, where every byte of a line counts.
struct Separators {
    const char* item;
    const char* key;
};
constexpr Separators WIRE{",", ":"};
constexpr Separators FILE_FORM{", ", ": "};

// QJsonDocument writes only arrays and objects, so the text goes out as a one-element array and
// loses its brackets again. For a"b the array is ["a\"b"], 8 bytes, and the 6 bytes from index 1
// are the escaped string with its quotes.
QByteArray quoted(const QString& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Keys are quoted here, but values are pasted as they are and must already be JSON text. The key
// id with the value 7 gives {"id":7} on the wire and {"id": 7} in the file form.
QByteArray object(Members members, Separators separators = WIRE)
{
    QByteArrayList parts;
    for (const auto& [key, value] : members)
        parts.append(quoted(QString::fromLatin1(key)) + separators.key + value);
    return '{' + parts.join(separators.item) + '}';
}

QByteArray array(const QByteArrayList& items, Separators separators = WIRE)
{
    return '[' + items.join(separators.item) + ']';
}

// The newline ends the message. None can occur earlier, because JSON strings escape it and the
// wire separators contain none.
QByteArray line(Members members)
{
    return object(members) + '\n';
}

QByteArray quotedUuid(const QBluetoothUuid& uuid)
{
    return quoted(VSimWire::uuidText(uuid));
}

// The bytes 01 AB become "01ab", and an empty value becomes "".
QByteArray quotedHex(const QByteArray& value)
{
    return quoted(QString::fromLatin1(value.toHex()));
}

// In the order in which a node lists them.
const std::pair<QLowEnergyCharacteristic::PropertyType, const char*> PROPERTY_NAMES[] = {
    {QLowEnergyCharacteristic::Read, "read"},
    {QLowEnergyCharacteristic::Write, "write"},
    {QLowEnergyCharacteristic::WriteNoResponse, "writeNoResponse"},
    {QLowEnergyCharacteristic::Notify, "notify"},
    {QLowEnergyCharacteristic::Indicate, "indicate"},
};

// The order is that of the table, not of the bits, and a bit without an entry there is left out.
QByteArrayList propertyNames(QLowEnergyCharacteristic::PropertyTypes properties)
{
    QByteArrayList list;
    for (const auto& [property, name] : PROPERTY_NAMES) {
        if (properties & property)
            list.append(quoted(QString::fromLatin1(name)));
    }
    return list;
}

// JSON numbers are doubles; beyond 2^53 an integer id could not come back as
// the one the central sent.
std::optional<qint64> integerId(const QJsonValue& value)
{
    constexpr double LIMIT = 9007199254740992.0;
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range check comes first because converting a double outside the range of qint64 is
    // undefined; in its negated form it also rejects NaN. The second check rejects fractions: 1.5
    // converts to 1, which differs, while 7.0 passes as 7.
    if (!(number >= -LIMIT && number <= LIMIT) || number != double(qint64(number)))
        return std::nullopt;
    return qint64(number);
}

// Accepts only the 36-character form, in either case; braces and short forms such as 180d fail. A
// missing key arrives as an undefined value and fails as a non-string. On failure `uuid` is
// untouched.
bool parseUuid(const QJsonValue& value, QBluetoothUuid* uuid)
{
    static const QRegularExpression form(QStringLiteral(
        "\\A[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\z"));
    if (!value.isString() || !form.match(value.toString()).hasMatch())
        return false;
    *uuid = QBluetoothUuid(QUuid(value.toString()));
    return true;
}

bool parseHex(const QJsonValue& value, QByteArray* bytes)
{
    // fromHex skips characters it does not know, so the form is checked beforehand. "0a1" fails
    // for its odd length; an empty string passes and gives an empty value.
    static const QRegularExpression form(QStringLiteral("\\A(?:[0-9a-fA-F]{2})*\\z"));
    if (!value.isString() || !form.match(value.toString()).hasMatch())
        return false;
    *bytes = QByteArray::fromHex(value.toString().toLatin1());
    return true;
}

// Adds bits to what `properties` already holds, so the caller passes an empty set. An unknown name
// fails the whole list, though bits from earlier names stay set; a repeated name changes nothing.
bool parseProperties(const QJsonValue& value, QLowEnergyCharacteristic::PropertyTypes* properties)
{
    if (!value.isArray())
        return false;
    for (const QJsonValue& name : value.toArray()) {
        const auto known = std::find_if(
            std::begin(PROPERTY_NAMES), std::end(PROPERTY_NAMES),
            [&name](const auto& entry) { return name == QLatin1String(entry.second); });
        if (known == std::end(PROPERTY_NAMES))
            return false;
        *properties |= known->first;
    }
    return true;
}

bool parseCharacteristic(const QJsonValue& value, VGattDatabase::Characteristic* characteristic)
{
    // A value that is not an object turns into an empty one here, and the missing uuid then
    // rejects it.
    const QJsonObject json = value.toObject();
    const QJsonValue descriptors = json.value(QLatin1String("descriptors"));
    if (!parseUuid(json.value(QLatin1String("uuid")), &characteristic->uuid) ||
        !parseProperties(json.value(QLatin1String("properties")), &characteristic->properties) ||
        !descriptors.isArray())
        return false;
    for (const QJsonValue& uuid : descriptors.toArray()) {
        VGattDatabase::Descriptor descriptor;
        if (!parseUuid(uuid, &descriptor.uuid))
            return false;
        characteristic->descriptors.append(descriptor);
    }
    return true;
}

// Services are appended as they pass, so after a failure the list can hold those before the bad
// entry. An empty array is valid.
bool parseServices(const QJsonValue& value, QVector<VGattDatabase::Service>* services)
{
    if (!value.isArray())
        return false;
    for (const QJsonValue& entry : value.toArray()) {
        const QJsonObject json = entry.toObject();
        const QJsonValue characteristics = json.value(QLatin1String("characteristics"));
        VGattDatabase::Service service;
        if (!parseUuid(json.value(QLatin1String("uuid")), &service.uuid) ||
            !characteristics.isArray())
            return false;
        for (const QJsonValue& c : characteristics.toArray()) {
            VGattDatabase::Characteristic characteristic;
            if (!parseCharacteristic(c, &characteristic))
                return false;
            service.characteristics.append(characteristic);
        }
        services->append(service);
    }
    return true;
}
} // namespace

VSimWire::Parse VSimWire::parseRequest(const QByteArray& text, Request* request, QString* error)
{
    // Checked on the raw text, because a QJsonObject holds one value per key and the repetition
    // would be lost. The id has not been read yet, so request->id stays as the caller passed it.
    if (VJsonReader::hasRepeatedKey(text)) {
        *error = QStringLiteral("malformed request: a key appears twice");
        return Parse::Malformed;
    }
    const std::optional<QJsonDocument> document = VJsonReader::parse(text);
    // `error` is not set on this path; the result alone tells the caller.
    if (!document || !document->isObject())
        return Parse::NotAnObject;
    const QJsonObject json = document->object();

    auto malformed = [error](const char* reason) {
        *error = QStringLiteral("malformed request: ") + QLatin1String(reason);
        return Parse::Malformed;
    };
    // Read before the other fields, so that a complaint about any of them can be answered under
    // the central's own id.
    request->id = integerId(json.value(QLatin1String("id")));
    if (!request->id)
        return malformed("id must be an integer");
    const QJsonValue op = json.value(QLatin1String("op"));
    // A services request needs nothing beyond its id, so it returns before the UUID checks.
    if (op == QLatin1String("services")) {
        request->operation = Request::Services;
        return Parse::Request;
    }
    if (op == QLatin1String("read"))
        request->operation = Request::Read;
    else if (op == QLatin1String("write"))
        request->operation = Request::Write;
    else
        return malformed("op must be services, read or write");

    if (!parseUuid(json.value(QLatin1String("service")), &request->service))
        return malformed("service must be a UUID");
    if (!parseUuid(json.value(QLatin1String("char")), &request->characteristic))
        return malformed("char must be a UUID");
    // A missing desc leaves the descriptor null. An explicit JSON null is not undefined, so it
    // goes to parseUuid and is rejected.
    const QJsonValue descriptor = json.value(QLatin1String("desc"));
    if (!descriptor.isUndefined() && !parseUuid(descriptor, &request->descriptor))
        return malformed("desc must be a UUID");
    // Only a write must carry a value; one sent with a read is ignored.
    if (request->operation == Request::Write &&
        !parseHex(json.value(QLatin1String("value")), &request->value))
        return malformed("value must be a string of hexadecimal byte pairs");
    return Parse::Request;
}

// Built from the inside out: descriptors, then characteristics, then services. A characteristic
// without descriptors still gets an empty array, which parseCharacteristic requires.
QByteArray VSimWire::servicesReply(qint64 id, const QVector<VGattDatabase::Service>& services)
{
    QByteArrayList serviceList;
    for (const VGattDatabase::Service& service : services) {
        QByteArrayList characteristics;
        for (const VGattDatabase::Characteristic& c : service.characteristics) {
            QByteArrayList descriptors;
            for (const VGattDatabase::Descriptor& d : c.descriptors)
                descriptors.append(quotedUuid(d.uuid));
            characteristics.append(object({{"uuid", quotedUuid(c.uuid)},
                                           {"properties", array(propertyNames(c.properties))},
                                           {"descriptors", array(descriptors)}}));
        }
        serviceList.append(object(
            {{"uuid", quotedUuid(service.uuid)}, {"characteristics", array(characteristics)}}));
    }
    return line({{"id", QByteArray::number(id)},
                 {"op", quoted(QStringLiteral("services"))},
                 {"services", array(serviceList)}});
}

QByteArray VSimWire::valueReply(qint64 id, const QByteArray& value)
{
    return line({{"id", QByteArray::number(id)},
                 {"op", quoted(QStringLiteral("value"))},
                 {"value", quotedHex(value)}});
}

QByteArray VSimWire::okReply(qint64 id)
{
    return line({{"id", QByteArray::number(id)}, {"op", quoted(QStringLiteral("ok"))}});
}

QByteArray VSimWire::errorReply(std::optional<qint64> id, const QString& error)
{
    // The bare word null, not a quoted string; parseReply accepts it in place of an integer only
    // for errors.
    return line({{"id", id ? QByteArray::number(*id) : QByteArray("null")},
                 {"op", quoted(QStringLiteral("error"))},
                 {"error", quoted(error)}});
}

// Carries no id, since it answers no request; parseReply therefore recognises it by its op before
// it looks for one.
QByteArray VSimWire::notification(const QBluetoothUuid& service,
                                  const QBluetoothUuid& characteristic, const QByteArray& value)
{
    return line({{"op", quoted(QStringLiteral("notify"))},
                 {"service", quotedUuid(service)},
                 {"char", quotedUuid(characteristic)},
                 {"value", quotedHex(value)}});
}

QByteArray VSimWire::servicesRequest(qint64 id)
{
    return line({{"id", QByteArray::number(id)}, {"op", quoted(QStringLiteral("services"))}});
}

// Sends no desc, so parseRequest leaves the descriptor null and the write concerns the
// characteristic itself.
QByteArray VSimWire::writeRequest(qint64 id, const QBluetoothUuid& service,
                                  const QBluetoothUuid& characteristic, const QByteArray& value)
{
    return line({{"id", QByteArray::number(id)},
                 {"op", quoted(QStringLiteral("write"))},
                 {"service", quotedUuid(service)},
                 {"char", quotedUuid(characteristic)},
                 {"value", quotedHex(value)}});
}

bool VSimWire::parseReply(const QByteArray& text, Reply* reply, QString* problem)
{
    const std::optional<QJsonDocument> document = VJsonReader::parse(text);
    if (!document || !document->isObject()) {
        *problem = QStringLiteral("a line that is not a JSON object");
        return false;
    }
    const QJsonObject json = document->object();
    auto malformed = [problem](const char* reason) {
        *problem = QLatin1String(reason);
        return false;
    };
    const QJsonValue op = json.value(QLatin1String("op"));
    // Only the kind is recorded; the service, characteristic and value of the line are neither
    // checked nor returned.
    if (op == QLatin1String("notify")) {
        reply->kind = Reply::Notification;
        return true;
    }
    const QJsonValue id = json.value(QLatin1String("id"));
    reply->id = integerId(id);
    if (op == QLatin1String("error")) {
        reply->kind = Reply::Error;
        const QJsonValue error = json.value(QLatin1String("error"));
        // integerId gives nothing both for null and for a bad id, so the raw value decides. An id
        // of null passes; a missing one, 1.5 or "7" does not.
        if (!reply->id && !id.isNull())
            return malformed("an error whose id is neither an integer nor null");
        if (!error.isString())
            return malformed("an error without its text");
        reply->error = error.toString();
        return true;
    }
    // From here on an integer id is required, so a line with an unknown op and no id is reported
    // for its id.
    if (!reply->id)
        return malformed("a reply without an integer id");
    if (op == QLatin1String("ok")) {
        reply->kind = Reply::Ok;
        return true;
    }
    if (op == QLatin1String("services")) {
        reply->kind = Reply::Services;
        if (!parseServices(json.value(QLatin1String("services")), &reply->services))
            return malformed("a services reply with a malformed list of services");
        return true;
    }
    // A value reply ends here too: the requests built above are services and write, and neither is
    // a read.
    return malformed("a reply with an op other than services, ok, error or notify");
}

// The nested array needs FILE_FORM as well as the object, since both helpers default to the wire's
// separators. That default is also why `line` is not used here.
QByteArray VSimWire::advertisement(const QBluetoothAddress& address, const QString& name,
                                   const QList<QBluetoothUuid>& services, bool txPower)
{
    QByteArrayList serviceList;
    for (const QBluetoothUuid& service : services)
        serviceList.append(quotedUuid(service));
    return object({{"address", quoted(address.toString())},
                   {"name", quoted(name)},
                   {"services", array(serviceList, FILE_FORM)},
                   {"txPower", txPower ? QByteArray("true") : QByteArray("false")}},
                  FILE_FORM) +
           '\n';
}

QString VSimWire::uuidText(const QBluetoothUuid& uuid)
{
    // parseUuid accepts either case, but output has this one form: the 16-bit UUID 180D becomes
    // 0000180d-0000-1000-8000-00805f9b34fb.
    return uuid.toString(QUuid::WithoutBraces).toLower();
}
