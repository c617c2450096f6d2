#pragma once

#include "pinneddir.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

class QFile;

// An earlier output directory of publish_release, that patches are made from: its policy's
// entry for each path, and its files.
//
// It is read from a handle on its root, as the agent reads the releases it holds: every step
// down opens one name without following a link, and only regular files are opened, so that a
// link, a FIFO or a device planted in it can neither lead a read outside nor hold the
// publisher. What is read is bounded: the policy by its size and number of files, a path by
// its depth, and a file by the size it had when it was listed. An entry that cannot be read
// so costs only the patches from it.
class PreviousRelease
{
public:
    // Reads the policy of the output directory `dir`; false, with the reason in `why`, when
    // it has none that can be read.
    bool read(const QString &dir, QString &why);

    QString dir() const { return root.path(); }
    // The policy's entry for `path`; empty when it lists none.
    QJsonObject listed(const QString &path) const { return files.value(path); }

    // Opens the earlier file at `path` for reading and gives its size when it was listed: the
    // most that may be read of it. False, with the reason naming the entry in `why`, when it
    // is not a regular file reached without a link, or changes while it is opened.
    bool open(const QString &path, QFile &file, qint64 *size, QString &why) const;

private:
    PinnedDir root;
    QHash<QString, QJsonObject> files;
};
