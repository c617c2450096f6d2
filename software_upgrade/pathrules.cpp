#include "pathrules.h"

#include <QStringList>

bool IsSafeVersion(const QString &version)
{
    if (version.isEmpty() || version == "." || version == "..")
        return false;
    return !version.contains('/') && !version.contains('\\') && !version.contains(':');
}

bool IsSafeRelativePath(const QString &path)
{
    // ":" also rules out drive letters and alternate data streams; "\" rules out the
    // other separator, so splitting on "/" sees every segment.
    if (path.isEmpty() || path.startsWith('/') || path.contains('\\') || path.contains(':'))
        return false;
    const QStringList segments = path.split('/');
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == "." || segment == "..")
            return false;
    }
    return true;
}
