#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

// NetworkManager's connection settings: setting group name -> (key -> value),
// D-Bus signature a{sa{sv}}. The library registers it under this name with
// Qt's meta-type and D-Bus type systems when it is loaded.
using String_String_Variant_Map_Map = QMap<QString, QVariantMap>;
