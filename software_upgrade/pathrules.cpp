#include "pathrules.h"

#include <QStringList>

bool IsSafeVersion(const QString &version)
{
    if (version.isEmpty() || version == "." || version == "..")
        return false;
    // The file system reads a name only up to a NUL, so "..<NUL>x" would be read as "..".
    return !version.contains('/') && !version.contains('\\') && !version.contains(':')
           && !version.contains(QChar(0));
}

bool IsSafeRelativePath(const QString &path)
{
    // ":" also rules out drive letters and alternate data streams; "\" rules out the
    // other separator, so splitting on "/" sees every segment.
    if (path.isEmpty() || path.startsWith('/') || path.contains('\\') || path.contains(':')
        || path.contains(QChar(0)))
        return false;
    const QStringList segments = path.split('/');
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == "." || segment == "..")
            return false;
    }
    return true;
}
