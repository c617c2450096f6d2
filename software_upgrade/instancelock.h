#pragma once

#include <QLockFile>
#include <QString>

// Keeps one agent per install directory. The lock file lives in the directory itself, so
// every name of the directory (".", relative, with a trailing "/") leads to the same lock.
// The lock is held until the process ends; a lock left by an agent that was killed is taken
// over by the next one at once.
class InstanceLock
{
public:
    explicit InstanceLock(const QString &installDir);

    // Takes the lock if it is free or left behind, and then keeps it. False only while another
    // agent holds it, which is logged once, with that agent's process id. A lock file that
    // cannot be made at all (a read-only directory, a full disk, a directory in its place)
    // keeps no agent from working: it is logged once as well, and the agent works without
    // the lock, as agents did before there was one, trying for it again at each call.
    bool acquire();
    bool isHeld() const { return lock.isLocked(); }

    static QString path(const QString &installDir);

    // A lock file that names no process is cleared once it is this old.
    static constexpr int UnreadableLockAgeMs = 60000;

private:
    static constexpr int HolderNameWaitSteps = 50;
    static constexpr int HolderNameWaitStepMs = 10;

    void waitForHolderName();
    bool clearUnreadableLock();
    void clearRemovalLock();
    QString cannotCreate() const;
    QString heldBy() const;

    QString directory;
    QLockFile lock;
    QString lastLogged;
};
