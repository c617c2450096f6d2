#pragma once

#include "pinneddir.h"

#include <QFile>
#include <QString>
#include <QStringList>

// Where publish_release writes: below an output directory that a host serves, and that a
// local process other than the publisher may be able to write to as well.
//
// Nothing is written through a link. The output directory is judged whole before anything is
// written (OutputProblems), and each write then goes from a handle on the output directory,
// one directory at a time, never following a link (PinnedDir), into a new file under a
// temporary name that is renamed into place: a link planted after the judgement, at any
// instant, is replaced as an entry or stops the write, and never leads it elsewhere.

// Every reason not to write `files` (relative paths, "/"-separated) and the policy's own
// files below `output`, as it stands:
//  - a link anywhere below the output directory, whether a write would pass through it or
//    not: the host follows it, and would serve what it leads to beside what is vouched for;
//  - an entry that is no directory where a path needs one, a directory where a file goes;
//  - directories deeper than MaxTreeDepth, in which links cannot be looked for.
// The output directory itself may be a link, the operator having named it, or missing.
QStringList OutputProblems(const QString &output, const QStringList &files);

// A file written below a directory held by handle, seen under its name only once whole.
class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Opens a new file, for reading and writing, in the directory `dirs` below `root`, making
    // the directories that are missing. It has a hidden temporary name that nothing else held
    // before: whatever stands at a name tried (a link, a file someone placed), another is tried.
    bool open(const PinnedDir &root, const QStringList &dirs, QString &why);
    QFile &file() { return temporary; }
    // Where the file goes, for messages.
    QString pathOf(const QString &name) const;
    // Puts the file's bytes on stable storage, for a file that a reader must never find
    // empty or short after a crash once it has its name.
    bool sync(QString &why);
    // Renames the file to `name` in its directory, replacing the entry there as an entry (a
    // link is replaced, never followed). The file stays open.
    bool commit(const QString &name, QString &why);
    // Removes the file unless it was committed.
    void discard();

private:
    PinnedDir dir;
    QString temporaryName;
    QFile temporary;
    bool pending = false;
};

// Writes `bytes` as the file `name` in the directory `root` (see OutputFile), on stable
// storage before it has the name.
bool WriteOutputFile(const PinnedDir &root, const QString &name, const QByteArray &bytes, QString &why);
