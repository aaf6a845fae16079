#include "wifi/string_string_variant_map_map.h"

#include <QDBusMetaType>
#include <QMetaType>

namespace
{
// Runs when the library is loaded, so that settings can be sent and received
// before any client object exists.
void registerStringStringVariantMapMap()
{
    qRegisterMetaType<String_String_Variant_Map_Map>("String_String_Variant_Map_Map");
    qDBusRegisterMetaType<String_String_Variant_Map_Map>();
}
} // namespace

Q_CONSTRUCTOR_FUNCTION(registerStringStringVariantMapMap)
