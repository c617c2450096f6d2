/*
 * Judges an output directory before a publish, and then writes files that get their final names by
 * a rename. OutputProblems has Survey walk the tree once and note the kind of each entry met, then
 * holds the release's paths against that picture; it changes nothing on disk. Writing is a
 * separate step: OutputFile::open makes a temporary file, the caller fills it and commit names it,
 * while discard, which the destructor also runs, removes it if commit did not succeed.
 * WriteOutputFile runs these steps for one file at the root.
 */
#include "outputdir.h"

#include "platform.h"
#include "releasetree.h"

#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>

#include <algorithm>
#include <utility>

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <io.h>
#endif

namespace {

const QStringList PolicyNames{"policy.json", "policy.json.sig"};

// Every entry below `dir` by its path relative to the output directory, links not followed.
void Survey(const PinnedDir &dir, const QString &prefix, int depth, QHash<QString, PinnedDir::Kind> *kinds,
            QStringList *problems)
{
    // Sorted so that the problems come out in the same order on each run, whatever order the file
    // system lists names in.
    QStringList names = dir.entries();
    std::sort(names.begin(), names.end());
    for (const QString &name : std::as_const(names)) {
        const QString path = prefix + name;
        const PinnedDir::Kind kind = dir.kindOf(name);
        kinds->insert(path, kind);
        if (kind == PinnedDir::Missing && name.contains('\\')) {
            // A name with a separator of Windows is not looked at: it might be a link.
            *problems << "refusing " + Printable(dir.path() + "/" + name) + ": a name with \"\\\" in the output directory";
        } else if (kind == PinnedDir::Link) {
            *problems << "refusing " + Printable(dir.path() + "/" + name) + ": a link inside the output directory";
        } else if (kind == PinnedDir::Directory) {
            QString why;
            // OutputProblems starts at depth 1. Were the limit 3, a/b would still be surveyed, but
            // a/b/c would be reported and left closed, its own kind already recorded.
            if (depth >= MaxTreeDepth) {
                *problems << QString("refusing %1: deeper than %2 levels below the output directory, where links "
                                     "cannot be looked for")
                                 .arg(Printable(dir.path() + "/" + name))
                                 .arg(MaxTreeDepth);
                continue;
            }
            const PinnedDir sub = dir.sub(name, false, why);
            if (sub.isValid())
                Survey(sub, path + "/", depth + 1, kinds, problems);
            else
                *problems << "refusing " + Printable(why);
        }
    }
}

} // namespace

QStringList OutputProblems(const QString &output, const QStringList &files)
{
    QString why;
    const PinnedDir root = PinnedDir::openRoot(output, why);
    if (!root.isValid()) {
        // Nothing there yet: the output directory will be made whole.
        if (!QFileInfo::exists(output) && !QFileInfo(output).isSymLink())
            return QStringList();
        // A link whose target is gone counts as missing for exists(), so isSymLink() is asked too:
        // such a link is refused here instead of passing for a directory still to be made.
        return QStringList{"refusing the output directory " + Printable(why)};
    }
    QStringList problems;
    QHash<QString, PinnedDir::Kind> kinds;
    Survey(root, QString(), 1, &kinds, &problems);

    QSet<QString> reported;
    for (const QString &path : files + PolicyNames) {
        // Checks each leading part of the path, then the whole. For "bin/x/app.exe" these are
        // "bin", "bin/x" and, once indexOf gives -1, the full path; the first two must be
        // directories, the last must not.
        for (int end = path.indexOf('/'); ; end = path.indexOf('/', end + 1)) {
            const QString prefix = end < 0 ? path : path.left(end);
            const PinnedDir::Kind kind = kinds.value(prefix, PinnedDir::Missing);
            if (kind == PinnedDir::Missing || kind == PinnedDir::Link)
                break; // a link is refused already; below a missing directory nothing stands
            const bool needsDirectory = end >= 0;
            if (needsDirectory != (kind == PinnedDir::Directory) && !reported.contains(prefix)) {
                reported.insert(prefix);
                problems << "refusing " + Printable(output + "/" + prefix)
                                + (needsDirectory ? ": the release needs a directory there"
                                                  : ": a directory where the release has a file");
            }
            if (end < 0 || kind != PinnedDir::Directory)
                break;
        }
    }
    return problems;
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::open(const PinnedDir &root, const QStringList &dirs, QString &why)
{
    // An object may be opened again. The file of an earlier call is closed, and removed if it was
    // never committed, before `dir` changes, since the removal goes through `dir`.
    discard();
    dir = root.walk(dirs, true, why);
    if (!dir.isValid())
        return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString name = QString(".publishing-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QChar('0'));
        if (dir.openFile(name, temporary, QIODevice::ReadWrite | QIODevice::NewOnly, why)) {
            temporaryName = name;
            pending = true;
            return true;
        }
        // If something stands at the name, the failure is taken for a clash and another random
        // name is tried, up to eight in all.
        if (dir.kindOf(name) == PinnedDir::Missing)
            return false; // not a name taken: the file cannot be made
    }
    return false;
}

QString OutputFile::pathOf(const QString &name) const
{
    return dir.path() + "/" + name;
}

bool OutputFile::sync(QString &why)
{
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    const bool synced = ::fsync(temporary.handle()) == 0;
#elif defined(Q_OS_WIN)
    const bool synced = ::_commit(temporary.handle()) == 0;
#else
    const bool synced = temporary.flush();
#endif
    if (!synced)
        why = "cannot write " + temporary.fileName() + ": " + qt_error_string(errno);
    return synced;
}

bool OutputFile::commit(const QString &name, QString &why)
{
    if (!pending) {
        why = "no file to put at " + pathOf(name);
        return false;
    }
    // A failed rename leaves `pending` set, so discard still removes the temporary file.
    if (!dir.rename(temporaryName, dir, name, why))
        return false;
    pending = false;
    return true;
}

void OutputFile::discard()
{
    if (temporary.isOpen())
        temporary.close();
    if (pending)
        dir.removeFile(temporaryName);
    pending = false;
}

bool WriteOutputFile(const PinnedDir &root, const QString &name, const QByteArray &bytes, QString &why)
{
    OutputFile file;
    // Each early return destroys `file`, whose destructor discards the temporary, so an entry
    // already at `name` stays as it was.
    if (!file.open(root, QStringList(), why))
        return false;
    if (file.file().write(bytes) != bytes.size()) {
        why = "cannot write " + file.pathOf(name) + ": " + file.file().errorString();
        return false;
    }
    return file.sync(why) && file.commit(name, why);
}
