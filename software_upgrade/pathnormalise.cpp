#include "pathnormalise.h"

QString ReplaceAll(QString text, const QString &from, const QString &to)
{
    // QString::replace scans left to right over non-overlapping matches and does not
    // rescan what it inserted, which is exactly the one-pass rule the stored paths use.
    return text.replace(from, to);
}

QString NormaliseLocalPath(const QString &path)
{
    return ReplaceAll(ReplaceAll(path, "//", "/"), "\\", "/");
}

QString NormaliseGivenPath(const QString &path)
{
    return ReplaceAll(ReplaceAll(path, "\\", "/"), "//", "/");
}
