#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class QFile;

// Puts the files of a release on stable storage one by one, as each is complete, on a thread
// of its own while the next file is fetched; then, before the release is recorded, the
// directories that name them. Only the agent's own files are synced: a sync of the whole
// volume would also wait for every other program's unwritten data there, and hold up the
// client's own writes while it runs.
//
// Where the system offers no such calls (Windows), a file's bytes are flushed where it is
// written (StagedTarget::commit) and this does nothing.
class FileSync
{
public:
    FileSync() = default;
    ~FileSync();
    FileSync(const FileSync &) = delete;
    FileSync &operator=(const FileSync &) = delete;

    // A handle of its own on the open `file`, to be given to add(); -1 where there is none.
    static int duplicate(const QFile &file);
    // Closes a handle from duplicate() that add() will not get.
    static void discard(int handle);

    // The complete file `name` in the directory `dirs` below `root`, open as `handle` (from
    // duplicate(), or -1): its bytes are synced on the thread, and the handle closed; its
    // directory, and those above it up to the root, at finish().
    void add(int handle, const QString &root, const QStringList &dirs, const QString &name);
    // Waits until every file added so far is on stable storage, then syncs each directory that
    // holds one of them and each directory above those, up to the root: the entries that name
    // the files. False when any of these syncs failed (each failure is logged).
    bool finish();

private:
    struct Pending
    {
        int handle;
        QString path; // for the log
    };
    void run();

    std::mutex mutex;
    std::condition_variable wake;    // a file to sync, or the end
    std::condition_variable drained; // nothing left to sync
    std::thread thread;
    std::vector<Pending> queue;
    bool busy = false;
    bool stopping = false;
    bool failed = false;
    // Per root, the directories below it that received files, as their names joined by "/".
    QMap<QString, QSet<QString>> directories;
};
