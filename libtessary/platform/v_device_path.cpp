/*
 * Puts absolute paths below TESSARY_ROOT; a root that is unset, "/" or "." changes nothing.
 */
#include "platform/v_device_path.h"

#include <QDir>

QString VDevicePath::resolve(const QString& path)
{
    // Cleaning drops a trailing slash: "/tmp/box/" and "/run/x" give "/tmp/box/run/x".
    const QString root = QDir::cleanPath(qEnvironmentVariable("TESSARY_ROOT"));
    if (root.isEmpty() || root == QLatin1String("/") || root == QLatin1String(".") ||
        !path.startsWith(QLatin1Char('/')))
        return path;
    return root + path;
}
