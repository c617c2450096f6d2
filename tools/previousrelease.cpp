/*
 * Loads an earlier release's policy into a table keyed by path, and opens that release's files one
 * at a time. read comes first: it sets the root handle that open later walks from and the entries
 * that listed returns. Both look at an entry's kind before opening it, and stop with a reason in
 * `why`.
 */
#include "previousrelease.h"

#include "releasetree.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace {

// The agent fetches no larger policy, so no release it holds was published with one.
constexpr qint64 PolicySizeLimit = 16 * 1024 * 1024;
// More files than a policy of that size lists with their digests.
constexpr int FileCountLimit = 1 << 20;

} // namespace

bool PreviousRelease::read(const QString &dir, QString &why)
{
    root = PinnedDir::openRoot(dir, why);
    if (!root.isValid())
        return false;
    QFile policy;
    const PinnedDir::Kind kind = root.kindOf("policy.json");
    if (kind != PinnedDir::File) {
        why = dir + "/policy.json " + (kind == PinnedDir::Link ? "is a link" : kind == PinnedDir::Missing
                                                                         ? "does not exist"
                                                                         : "is not a regular file");
        return false;
    }
    if (!root.openFile("policy.json", policy, QIODevice::ReadOnly, why))
        return false;
    // One byte more than the limit is asked for, so a policy of exactly 16 MiB passes and a larger
    // one shows itself without being read whole.
    const QByteArray bytes = policy.read(PolicySizeLimit + 1);
    if (bytes.size() > PolicySizeLimit) {
        why = QString("%1 is larger than %2 bytes").arg(policy.fileName()).arg(PolicySizeLimit);
        return false;
    }
    // Bytes that are no JSON, or JSON whose top is no object, give an empty object here and so end
    // in the same message as a policy without the array.
    const QJsonValue list = QJsonDocument::fromJson(bytes).object().value("files");
    if (!list.isArray()) {
        why = policy.fileName() + " has no list of files";
        return false;
    }
    const QJsonArray entries = list.toArray();
    if (entries.size() > FileCountLimit) {
        why = QString("%1 lists more than %2 files").arg(policy.fileName()).arg(FileCountLimit);
        return false;
    }
    files.clear();
    // Where a path is listed twice, the later entry wins.
    for (const QJsonValue &entry : entries)
        files.insert(entry.toObject().value("path").toString(), entry.toObject());
    return true;
}

bool PreviousRelease::open(const QString &path, QFile &file, qint64 *size, QString &why) const
{
    QStringList dirs = path.split('/');
    const QString name = dirs.takeLast();
    // A limit of 3 would let "a/b/file" through, with its two directories, and stop "a/b/c/file":
    // the same depth that OutputProblems accepts.
    if (dirs.size() >= MaxTreeDepth) {
        why = QString("%1/%2 lies deeper than %3 levels").arg(root.path(), Printable(path)).arg(MaxTreeDepth);
        return false;
    }
    const PinnedDir dir = root.walk(dirs, false, why);
    if (!dir.isValid())
        return false;
    // Only a regular file is opened at all: opening a device may act on it.
    const PinnedDir::Kind kind = dir.kindOf(name);
    const QString shown = dir.path() + "/" + Printable(name);
    if (kind != PinnedDir::File) {
        why = shown + (kind == PinnedDir::Link ? " is a link" : kind == PinnedDir::Missing ? " does not exist"
                                                                                           : " is not a regular file");
        return false;
    }
    *size = dir.fileSize(name);
    if (!dir.openFile(name, file, QIODevice::ReadOnly, why))
        return false;
    // The size was taken by name and the file opened in a second step, so the two are compared: a
    // file swapped or resized in between is turned away when its size differs.
    if (file.size() != *size) {
        why = shown + " changed while it was opened";
        file.close();
        return false;
    }
    return true;
}
