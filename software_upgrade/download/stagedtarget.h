#pragma once

#include "pinneddir.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

class FileSync;
class QFile;

// Where one download's bytes go. They are written to a staging file and reach the target's
// name only by a rename, once the caller has checked them: no byte that has not been checked
// is ever under a name a release uses, during a transfer or after one that failed.
//
// Targets lie below one root directory (the install directory). The staging file lies in the
// staging directory "software_upgrade.staging" of the target's top directory below the root,
// and mirrors the rest of its path there: root/12/1.4.0/bin/core.dll is staged as
// root/12/software_upgrade.staging/1.4.0/bin/core.dll, on the same volume as the item's
// releases, so that the rename never crosses file systems. A target directly in the root (the
// policy) is staged in root/software_upgrade.staging. The top directories below the root are
// items, the directories below an item versions; a version may not take the staging
// directory's name, so no release file can ever share a staging name, and a release directory
// shows only whole files. Staging directories that a finished
// file leaves empty go with it, or, while a run of files is staged (keepDirs), once the run
// ends (tidy): the next file of a release would only make them again.
//
// Everything is reached from a handle on the root without following a link (PinnedDir): a
// directory swapped for a link at any moment cannot lead a write, a rename or a removal
// outside the root. A link at the target's name is refused.
class StagedTarget
{
public:
    static const QString StagingDirName;

    // The staging file that setTarget(root, target) uses; empty when the target is refused.
    static QString stagedPathFor(const QString &root, const QString &target);

    // Takes the next target. With an empty root, the target's directory as named serves as
    // root (made when missing). False, with the reason in `why`, when the target is not a
    // file below the root.
    bool setTarget(const QString &root, const QString &target, QString &why);
    // Opens the root again for the next target: the install directory may have been replaced.
    void forget();
    // Keeps the staging directories, and the handles on them, from one target to the next in
    // the same directory, until tidy().
    void keepDirs(bool keep) { keepingDirs = keep; }
    // Removes the staging directories that the last target left empty.
    void tidy();
    // Each file that takes its target's name (commit), or that is found there complete
    // (makeDurable), goes to `files` to be put on stable storage; null: none do.
    void syncCommittedTo(FileSync *files) { durable = files; }
    FileSync *syncSink() const { return durable; }
    // The file at the target's name, open in `file`, is complete as it is: it goes to be synced.
    void makeDurable(const QFile &file);

    QString stagedPath() const;

    // What is at the target's name now. Link, with the reason in `why`, also when a link or
    // no directory is on the way to it.
    PinnedDir::Kind finalKind(QString &why);
    bool openFinal(QFile &file, QString &why);
    void removeFinal();

    // The staging file's size, -1 when there is none.
    qint64 stagedSize();
    // Makes the file at the target's name the staging file, to be continued there.
    bool adoptFinal(QString &why);
    // Opens the staging file for reading and writing, creating it and its directories, never
    // truncating it.
    bool openStaged(QFile &file, QString &why);
    void removeStaged();
    void discardEmptyStaged();
    // The checked staging file (open in `file`) goes to the target's name, replacing what is
    // there; the file is closed first. On Windows its bytes are flushed to the disk first;
    // elsewhere they are synced afterwards, with the others of its release (syncCommittedTo).
    bool commit(QFile &file, QString &why);
    // The same for a staging file that is not open: one a job left staged (JobKey::KeepStaged)
    // until its caller had checked it.
    bool commitStaged(QString &why);

private:
    const PinnedDir &root(bool create, QString &why);
    // root/<item>/software_upgrade.staging/<dirs>, held level by level so that emptied levels
    // can go afterwards.
    bool openStagingDirs(bool create, QString &why);
    void removeEmptyStagingDirs();

    QString rootPath;
    bool ownRoot = false; // the target's directory serves as root
    PinnedDir rootDir;
    QStringList dirs; // the target's directories below the root
    QString fileName;
    std::vector<PinnedDir> staging; // root, then one per directory down to the staging file's
    bool keepingDirs = false;
    FileSync *durable = nullptr;
};

// Removes root/software_upgrade.staging, and each root/<item>/software_upgrade.staging but for
// the trees of the releases in `keep` ("<softwareId>/<version>"), whose staging files a later
// attempt continues. Only items' directories (decimal softwareIds) are entered; nothing else
// in the root, and nothing in an item's directory but its staging directory, is touched.
void PruneStaging(const QString &root, const QSet<QString> &keep);
