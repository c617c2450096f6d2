#include "localsources.h"

#include "digest.h"
#include "platform.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <limits>

#if defined(Q_OS_LINUX) && !PORTABLE_BUILD() && __has_include(<linux/fs.h>)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#define HAVE_FICLONE 1
#endif

namespace {

// Trees deeper than this are not looked into: no release needs it, and a planted one costs
// nothing but a missed candidate.
constexpr int MaxDepth = 64;

// Feeds `file` from its start to `digests`, and with `copy` writes every block there too.
// False when the file cannot be read to its end, or the copy not written (`writeFailed`).
bool hashAndCopy(QFile &file, QFile *copy, BackgroundDigests &digests, BlockPool &pool, qint64 &bytes,
                 bool &writeFailed)
{
    bytes = 0;
    if (!file.seek(0))
        return false;
    for (;;) {
        QByteArray &block = pool.take();
        const qint64 got = file.read(block.data(), block.size());
        if (got <= 0)
            return got == 0;
        if (got < block.size())
            block.resize(int(got));
        digests.add(block);
        bytes += block.size();
        if (copy && copy->write(block) != block.size()) {
            qDebug().noquote() << "cannot write" << copy->fileName() + ":" << copy->errorString();
            writeFailed = true;
            return false;
        }
    }
}

// Makes `copy` share `file`'s blocks where the file system can (a clone costs no space and no
// write). False where it cannot; `copy` is then as it was.
bool cloneInto(QFile &file, QFile &copy)
{
#ifdef HAVE_FICLONE
    return copy.handle() >= 0 && file.handle() >= 0 && ::ioctl(copy.handle(), FICLONE, file.handle()) == 0;
#else
    Q_UNUSED(file);
    Q_UNUSED(copy);
    return false;
#endif
}

} // namespace

bool LocalSources::mayCloneOn(const QString &dir)
{
#ifdef HAVE_FICLONE
    struct statfs volume;
    if (::statfs(QFile::encodeName(dir).constData(), &volume) != 0)
        return true;
    switch (static_cast<unsigned long>(volume.f_type)) {
    // File systems that share no blocks between files.
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4 alike
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
        return false;
    default:
        return true;
    }
#else
    Q_UNUSED(dir);
    return false; // every copy is written through
#endif
}

void LocalSources::setReleases(const QString &rootDir, const QList<Release> &installed)
{
    clear();
    rootPath = rootDir;
    releases = installed;
}

void LocalSources::clear()
{
    rootPath.clear();
    releases.clear();
    indexed = false;
    root = PinnedDir();
    entries.clear();
    bySize.clear();
    byPath.clear();
    known.clear();
    byMd5.clear();
    bySha256.clear();
    hashedUpTo.clear();
}

void LocalSources::buildIndex()
{
    if (indexed)
        return;
    indexed = true;
    if (rootPath.isEmpty() || releases.isEmpty())
        return;
    QString why;
    root = PinnedDir::openRoot(rootPath, why);
    for (const Release &release : std::as_const(releases)) {
        const QStringList dirs{QString::number(release.softwareId), release.version};
        const PinnedDir tree = root.walk(dirs, false, why);
        if (tree.isValid())
            indexTree(tree, dirs);
    }
}

void LocalSources::indexTree(const PinnedDir &dir, const QStringList &dirs)
{
    if (dirs.size() > MaxDepth)
        return;
    QStringList names = dir.entries();
    // The same tree gives the same order of candidates on every machine.
    std::sort(names.begin(), names.end());
    for (const QString &name : std::as_const(names)) {
        const PinnedDir::Kind kind = dir.kindOf(name);
        if (kind == PinnedDir::File) {
            const qint64 size = dir.fileSize(name);
            if (size < 0)
                continue;
            const int index = entries.size();
            entries.append(Entry{dirs, name, size});
            bySize[size].append(index);
            byPath.insert((dirs + QStringList{name}).join('/'), index);
        } else if (kind == PinnedDir::Directory) {
            QString why;
            const PinnedDir sub = dir.sub(name, false, why);
            if (sub.isValid())
                indexTree(sub, dirs + QStringList{name});
        }
    }
}

bool LocalSources::open(const Entry &entry, QFile &file) const
{
    QString why;
    const PinnedDir dir = root.walk(entry.dirs, false, why);
    if (!dir.isValid() || !dir.openFile(entry.name, file, QIODevice::ReadOnly, why)) {
        qDebug().noquote() << "cannot read" << (entry.dirs + QStringList{entry.name}).join('/') + ":" << why;
        return false;
    }
    return true;
}

// The file at the same path in a release of the same item: most files of an update.
QList<int> LocalSources::samePathCandidates(int softwareId, const QString &path, qint64 size) const
{
    QList<int> found;
    for (const Release &release : std::as_const(releases)) {
        if (release.softwareId != softwareId)
            continue;
        const int index = byPath.value(QString::number(softwareId) + '/' + release.version + '/' + path, -1);
        if (index >= 0 && (size < 0 || entries.at(index).size == size) && !found.contains(index))
            found.append(index);
    }
    return found;
}

// A release of many files of one size asks this once for each of them: it looks at the files
// hashed already by their digests, and hashes each other file at most once per cycle, so that
// the files of a release cost no more each however many share their size.
int LocalSources::nextWithContent(const FileIdentity &want, const QSet<int> &tried)
{
    const bool withSha256 = !want.sha256.isEmpty();
    QList<int> hashed = want.md5.isEmpty() ? bySha256.values(want.sha256.toLower()) : byMd5.values(want.md5.toLower());
    std::sort(hashed.begin(), hashed.end());
    Digests digests;
    for (int index : std::as_const(hashed)) {
        if (entries.at(index).size == want.size && !tried.contains(index) && digestsOf(index, withSha256, digests)
            && matches(digests, want))
            return index;
    }
    const QList<int> sameSize = bySize.value(want.size);
    int &next = hashedUpTo[want.size];
    while (next < sameSize.size()) {
        const int index = sameSize.at(next++);
        // Hashed before, it was looked at above by its digests.
        if (known.contains(index))
            continue;
        if (!tried.contains(index) && digestsOf(index, withSha256, digests) && matches(digests, want))
            return index;
    }
    return -1;
}

const LocalSources::Digests *LocalSources::cached(int index, bool withSha256) const
{
    const auto found = known.constFind(index);
    return found != known.cend() && (!withSha256 || !found->sha256.isEmpty()) ? &*found : nullptr;
}

bool LocalSources::digestsOf(int index, bool withSha256, Digests &digests)
{
    if (const Digests *found = cached(index, withSha256)) {
        digests = *found;
        return true;
    }
    QFile file;
    if (!open(entries.at(index), file))
        return false;
    running.reset(withSha256);
    qint64 bytes = 0;
    bool writeFailed = false;
    if (!hashAndCopy(file, nullptr, running, blocks, bytes, writeFailed) || bytes != entries.at(index).size)
        return false;
    digests = Digests{running.digests().md5Hex(), running.digests().sha256Hex()};
    remember(index, digests);
    return true;
}

void LocalSources::remember(int index, const Digests &digests)
{
    known.insert(index, digests);
    byMd5.insert(digests.md5.toLower(), index);
    if (!digests.sha256.isEmpty())
        bySha256.insert(digests.sha256.toLower(), index);
}

bool LocalSources::matches(const Digests &digests, const FileIdentity &want)
{
    return (want.md5.isEmpty() || SameDigest(digests.md5, want.md5))
           && (want.sha256.isEmpty() || SameDigest(digests.sha256, want.sha256));
}

bool LocalSources::mayHold(int softwareId, const QString &path, const FileIdentity &want)
{
    if (want.md5.isEmpty() && want.sha256.isEmpty())
        return false;
    buildIndex();
    // A moved or renamed file has the same size somewhere. Without a size only the path tells.
    return (want.size >= 0 && bySize.contains(want.size)) || !samePathCandidates(softwareId, path, want.size).isEmpty();
}

QString LocalSources::copyMatching(int softwareId, const QString &path, const FileIdentity &want, QFile &out,
                                   bool &writeFailed)
{
    writeFailed = false;
    // A file asked for by neither digest could be anything.
    if (want.md5.isEmpty() && want.sha256.isEmpty())
        return QString();
    buildIndex();
    const bool withSha256 = !want.sha256.isEmpty();
    const QList<int> atPath = samePathCandidates(softwareId, path, want.size);
    QSet<int> tried;
    // The files at the same path first; then, with a size, any file of that size that has the
    // content, which a moved or renamed file is.
    for (int k = 0;; ++k) {
        int index = -1;
        if (k < atPath.size())
            index = atPath.at(k);
        else if (want.size >= 0)
            index = nextWithContent(want, tried);
        if (index < 0)
            break;
        tried.insert(index);
        const Entry &entry = entries.at(index);
        const bool samePath = entry.dirs.value(0) == QString::number(softwareId)
                              && (entry.dirs.mid(2) + QStringList{entry.name}).join('/') == path;
        // A file at the same path is usually the file: it is hashed while it is copied. Any
        // other is hashed first, and copied only when it has the content.
        Digests digests;
        if (samePath) {
            // Unless this cycle already found other bytes in it.
            const Digests *found = cached(index, withSha256);
            if (found && !matches(*found, want))
                continue;
        } else if (!digestsOf(index, withSha256, digests) || !matches(digests, want)) {
            continue;
        }

        QFile source;
        if (!open(entry, source))
            continue;
        out.resize(0);
        out.seek(0);
        running.reset(withSha256);
        qint64 bytes = 0;
        bool read = false;
        // A clone is checked by reading it back: its bytes are the ones that get the name.
        if (cloneInto(source, out)) {
            read = hashAndCopy(out, nullptr, running, blocks, bytes, writeFailed);
            out.seek(bytes);
        } else {
            read = hashAndCopy(source, &out, running, blocks, bytes, writeFailed);
        }
        const Digests copied{running.digests().md5Hex(), running.digests().sha256Hex()};
        if (read && bytes == entry.size)
            remember(index, copied);
        if (read && (want.size < 0 || bytes == want.size) && matches(copied, want) && out.flush())
            return (entry.dirs + QStringList{entry.name}).join('/');
        out.resize(0);
        out.seek(0);
        if (writeFailed)
            return QString();
    }
    return QString();
}

QStringList LocalSources::versionsOf(int softwareId) const
{
    QStringList versions;
    for (const Release &release : releases) {
        if (release.softwareId == softwareId && !versions.contains(release.version))
            versions.append(release.version);
    }
    return versions;
}

qint64 LocalSources::releaseBytes(int softwareId, const QString &version)
{
    buildIndex();
    const QString item = QString::number(softwareId);
    qint64 bytes = 0;
    for (const Entry &entry : std::as_const(entries)) {
        if (entry.dirs.value(0) == item && entry.dirs.value(1) == version)
            bytes = entry.size > std::numeric_limits<qint64>::max() - bytes ? std::numeric_limits<qint64>::max()
                                                                             : bytes + entry.size;
    }
    return bytes;
}

QString LocalSources::openMatching(const FileIdentity &want, QFile &file)
{
    if (want.size < 0 || (want.md5.isEmpty() && want.sha256.isEmpty()))
        return QString();
    buildIndex();
    QSet<int> tried;
    for (int index = nextWithContent(want, tried); index >= 0; index = nextWithContent(want, tried)) {
        tried.insert(index);
        if (open(entries.at(index), file))
            return (entries.at(index).dirs + QStringList{entries.at(index).name}).join('/');
    }
    return QString();
}
