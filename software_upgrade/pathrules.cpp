#include "pathrules.h"

#include "installlayout.h"

#include <QFileInfo>
#include <QStringList>

namespace {

bool IsDeviceName(const QString &name)
{
    // Win32 looks only at what comes before the first dot, with trailing spaces dropped:
    // "nul.txt" and "NUL .txt" both open the null device.
    QString base = name.left(name.indexOf('.')).toUpper();
    while (base.endsWith(' '))
        base.chop(1);
    // The console's input and output buffers open by name as well.
    static const QStringList devices{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (devices.contains(base))
        return true;
    // COM0 and LPT0 are reserved too, and the superscript digits count as well: Windows
    // reads "COM¹" as COM1.
    static const QString digits = QString::fromUtf8("0123456789\u00B9\u00B2\u00B3");
    return base.size() == 4 && (base.startsWith("COM") || base.startsWith("LPT"))
           && digits.contains(base.at(3));
}

} // namespace

bool IsPortableName(const QString &name)
{
    return !name.endsWith('.') && !name.endsWith(' ') && !IsDeviceName(name);
}

bool IsSafeVersion(const QString &version)
{
    if (version.isEmpty() || version == "." || version == "..")
        return false;
    // A release directory sits beside the agent's staging directory in its item's directory.
    if (version == QLatin1String(InstallLayout::StagingDirName)
        || version == QLatin1String(InstallLayout::LegacyStagingDirName))
        return false;
    // The file system reads a name only up to a NUL, so "..<NUL>x" would be read as "..".
    return !version.contains('/') && !version.contains('\\') && !version.contains(':')
           && !version.contains(QChar(0)) && IsPortableName(version);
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
        if (segment.isEmpty() || segment == "." || segment == ".." || !IsPortableName(segment))
            return false;
    }
    return true;
}

bool IsLink(const QFileInfo &entry)
{
    return entry.isSymbolicLink() || entry.isJunction();
}
