#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QString>

// BlueZ's pairing agent for the Bluetooth manager, exported with it: gives
// the PIN of the braille display being paired and confirms a speaker's
// passkey, to BlueZ alone. The node has no screen and no input for pairing,
// so nothing is shown or asked.
class VPairingAgentAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Agent1")
    Q_CLASSINFO("D-Bus Introspection",
                "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                "<node>\n"
                "  <interface name=\"org.bluez.Agent1\">\n"
                "    <method name=\"AuthorizeService\">\n"
                "      <arg name=\"device\" type=\"o\" direction=\"in\"/>\n"
                "      <arg name=\"uuid\" type=\"s\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"Cancel\"/>\n"
                "    <method name=\"DisplayPasskey\">\n"
                "      <arg name=\"device\" type=\"o\" direction=\"in\"/>\n"
                "      <arg name=\"passkey\" type=\"u\" direction=\"in\"/>\n"
                "      <arg name=\"entered\" type=\"q\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"DisplayPinCode\">\n"
                "      <arg name=\"device\" type=\"o\" direction=\"in\"/>\n"
                "      <arg name=\"pincode\" type=\"s\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"Release\"/>\n"
                "    <method name=\"RequestAuthorization\">\n"
                "      <arg name=\"device\" type=\"o\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"RequestConfirmation\">\n"
                "      <arg name=\"device\" type=\"o\" direction=\"in\"/>\n"
                "      <arg name=\"passkey\" type=\"u\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"RequestPasskey\">\n"
                "      <arg name=\"device\" type=\"o\" direction=\"in\"/>\n"
                "      <arg type=\"u\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"RequestPinCode\">\n"
                "      <arg name=\"device\" type=\"o\" direction=\"in\"/>\n"
                "      <arg type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "  </interface>\n"
                "</node>\n")
public:
    // `parent` is the object registered on the bus, with its adaptors; Qt
    // gives the calls' context to it, so it must also be a QDBusContext.
    explicit VPairingAgentAdaptor(QObject* parent);

    // The PIN given for the next pairing; the Bluetooth manager sets it
    // before it pairs a braille display.
    QString pinCode;

public slots:
    void AuthorizeService(const QDBusObjectPath& device, const QString& uuid);
    void Cancel();
    void DisplayPasskey(const QDBusObjectPath& device, uint passkey, ushort entered);
    void DisplayPinCode(const QDBusObjectPath& device, const QString& pinCode);
    void Release();
    void RequestAuthorization(const QDBusObjectPath& device);
    void RequestConfirmation(const QDBusObjectPath& device, uint passkey);
    uint RequestPasskey(const QDBusObjectPath& device);
    QString RequestPinCode(const QDBusObjectPath& device);

private:
    // Answers a caller on the bus that is not the owner of BlueZ's name with
    // org.bluez.Error.Rejected; true when it did.
    bool refusedUnlessBluez() const;
};
