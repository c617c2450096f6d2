#include "instancelock.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QThread>

QString InstanceLock::path(const QString &installDir)
{
    return installDir + "/software_upgrade.lock";
}

InstanceLock::InstanceLock(const QString &installDir) : directory(installDir), lock(path(installDir))
{
    // An agent lives for days, so the age of its lock says nothing. A lock is stale only when
    // its process is gone: a dead process id, another program under that id, or an earlier
    // boot of this machine. A lock written on another machine is never judged stale, because
    // its agent cannot be seen from here and may well be alive.
    lock.setStaleLockTime(0);
}

bool InstanceLock::acquire()
{
    if (lock.isLocked())
        return true;
    QDir().mkpath(directory);
    if (lock.tryLock(0) || (clearUnreadableLock() && lock.tryLock(0))) {
        clearRemovalLock();
        if (!lastLogged.isEmpty())
            qDebug().noquote() << "took over the install directory" << directory;
        return true;
    }
    QString reason = cannotCreate();
    const bool heldByAnother = reason.isEmpty();
    if (heldByAnother) {
        waitForHolderName();
        reason = heldBy();
    }
    if (reason != lastLogged)
        qDebug().noquote() << reason;
    lastLogged = reason;
    return !heldByAnother;
}

// A lock file that names no process was cut short between its creation and its first write,
// by a kill or a power cut at that instant, and would block every later agent. Once it is
// older than any such write can take, it goes the way a stale lock goes: under QLockFile's
// removal lock, and only while no process holds the file.
bool InstanceLock::clearUnreadableLock()
{
    qint64 pid = 0;
    QString host;
    QString program;
    if (lock.error() != QLockFile::LockFailedError || lock.getLockInfo(&pid, &host, &program))
        return false;
    QLockFile leftover(path(directory));
    leftover.setStaleLockTime(UnreadableLockAgeMs);
    if (!leftover.tryLock(0))
        return false;
    leftover.unlock();
    return true;
}

// QLockFile clears a stale lock under a second one, "<lock>.rmlock". An agent killed in that
// moment leaves it behind, and nothing would remove it before the next stale lock; it goes
// the way a stale lock goes, and only while its process is gone.
void InstanceLock::clearRemovalLock()
{
    const QString removalPath = path(directory) + ".rmlock";
    if (!QFileInfo::exists(removalPath))
        return;
    QLockFile leftover(removalPath);
    if (leftover.tryLock(0))
        leftover.unlock();
}

// QLockFile creates the file first and writes its holder's process id into it a moment
// later. An agent started at the same instant as another can look in between; it waits that
// moment out, so the one line it logs names the other agent.
void InstanceLock::waitForHolderName()
{
    qint64 pid = 0;
    QString host;
    QString program;
    for (int i = 0; i < HolderNameWaitSteps; ++i) {
        if (lock.error() != QLockFile::LockFailedError || lock.getLockInfo(&pid, &host, &program))
            return;
        QThread::msleep(HolderNameWaitStepMs);
    }
}

// Why the lock file cannot be made at all; empty when it is there and another agent holds it.
QString InstanceLock::cannotCreate() const
{
    QString why;
    if (lock.error() == QLockFile::PermissionError)
        why = "no permission to write there, or a read-only file system";
    else if (lock.error() != QLockFile::LockFailedError && !QFileInfo(QFileInfo(path(directory)).path()).isDir())
        why = "the directory is missing and cannot be made";
    else if (lock.error() != QLockFile::LockFailedError)
        why = "it cannot be written; the disk may be full";
    else if (QFileInfo(path(directory)).isDir())
        why = "a directory is in its place";
    else
        return QString();
    return QString("cannot create the lock file %1 (%2); working on %3 without it").arg(path(directory), why, directory);
}

QString InstanceLock::heldBy() const
{
    qint64 pid = 0;
    QString host;
    QString program;
    if (!lock.getLockInfo(&pid, &host, &program))
        return QString("another agent works on %1; waiting for it").arg(directory);
    return QString("another agent, process id %1 (%2 on %3), works on %4; waiting for it")
        .arg(QString::number(pid), program, host, directory);
}
