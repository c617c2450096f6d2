#pragma once

#include "blockpool.h"
#include "filedigests.h"
#include "pinneddir.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QSet>
#include <QString>
#include <QStringList>

class QFile;

// The files of the installed releases, as places a file of a new release can be taken from
// instead of being downloaded again.
//
// Nothing here is taken on trust: neither a record nor a name says what a file holds, since the
// client or the user may have changed an installed file. A candidate is chosen by its size, then
// by digests computed from its bytes in this cycle, and the copy that is made of it is hashed
// as it is written, so the bytes that get the new file's name are the bytes that were checked.
//
// The index of the installed files (path and size) is built once per update cycle, at the first
// lookup after setReleases(); digests are computed at most once per file and cycle. Every tree
// is walked and every file opened from a handle on the root, never through a link.
class LocalSources
{
public:
    struct Release
    {
        int softwareId = 0;
        QString version;
    };
    // The releases to look in, below `root`, for the cycle that starts now.
    void setReleases(const QString &root, const QList<Release> &releases);
    void clear();

    // Copies a file with the content `want` into `out` (open for writing, empty): first the file
    // at `path` in a release of item `softwareId`, then any installed file of the same size.
    // Returns the source (below the root, "12/1.0/bin/core.dll"), or an empty string when no
    // candidate holds that content; `out` is then empty again. `writeFailed` is set when the copy
    // could not be written, which no other candidate would change.
    QString copyMatching(int softwareId, const QString &path, const FileIdentity &want, QFile &out,
                         bool &writeFailed);

    // Whether copyMatching() has a candidate to look at: false when it would surely find none.
    bool mayHold(int softwareId, const QString &path, const FileIdentity &want);

    // Whether a copy made on the volume of `dir` may be a clone, which costs that volume no
    // room: true where the file system is not one known to share no blocks between files.
    static bool mayCloneOn(const QString &dir);

    // The installed releases of item `softwareId`, by version, as setReleases() gave them.
    QStringList versionsOf(int softwareId) const;
    // What the files of an installed release's tree hold, in bytes (a link counts nothing).
    qint64 releaseBytes(int softwareId, const QString &version);

    // Opens for reading an installed file with the content `want`, checked by hashing it now.
    // Returns its path below the root, or an empty string when none has it. The size must be
    // given: only files of that size are looked at.
    QString openMatching(const FileIdentity &want, QFile &file);

private:
    struct Digests
    {
        QString md5;
        QString sha256; // empty when not computed
    };
    struct Entry
    {
        QStringList dirs; // below the root: item, version, then the file's directories
        QString name;
        qint64 size = -1;
    };

    void buildIndex();
    void indexTree(const PinnedDir &dir, const QStringList &dirs);
    bool open(const Entry &entry, QFile &file) const;
    QList<int> samePathCandidates(int softwareId, const QString &path, qint64 size) const;
    // The next installed file of `want`'s size, not in `tried`, with `want`'s digests: first
    // among the files hashed already, then hashing those not yet hashed, each once per cycle.
    // -1 when no further file has them.
    int nextWithContent(const FileIdentity &want, const QSet<int> &tried);
    // The digests this cycle computed of the entry, with SHA-256 when asked; null when none.
    const Digests *cached(int entry, bool withSha256) const;
    bool digestsOf(int entry, bool withSha256, Digests &digests);
    void remember(int entry, const Digests &digests);
    static bool matches(const Digests &digests, const FileIdentity &want);

    QString rootPath;
    QList<Release> releases;
    bool indexed = false;
    PinnedDir root;
    QList<Entry> entries;
    QHash<qint64, QList<int>> bySize; // each list in the order of `entries`
    QHash<QString, int> byPath; // "item/version/path"
    QHash<int, Digests> known;
    // The files hashed, by their digests in lower case (a file whose bytes changed since may
    // still be listed under its old ones), and for each size how far the files of that size
    // have been hashed in the search for a content.
    QMultiHash<QString, int> byMd5;
    QMultiHash<QString, int> bySha256;
    QHash<qint64, int> hashedUpTo;
    // One set of digest threads for every file hashed, not one per file.
    BackgroundDigests running{2 * 1048576};
    // The blocks read, reused rather than allocated for each.
    BlockPool blocks{1048576, 6};
};
