#include "deletedir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool DeleteDir(const QString &path)
{
    if (path.isEmpty())
        return false;
    QDir dir(path);
    if (!dir.exists())
        return true;

    // Default order: by name, ignoring case. Hidden and system entries are not listed.
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // A link is removed as a link and never walked: following one that leads out of
        // the tree would empty a directory that is not ours.
        if (entry.isFile() || entry.isSymLink())
            QFile::remove(entry.absoluteFilePath());
        else
            DeleteDir(entry.absoluteFilePath());
    }
    const QString absolute = dir.absolutePath();
    dir.rmpath(absolute);
    return !QDir(absolute).exists();
}
