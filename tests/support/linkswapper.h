#pragma once

// What a hostile local process that can write into the install directory does while the
// agent works: swaps directories for links that lead somewhere else, and back, over and
// over, on a thread of its own. POSIX only.

#include <QString>
#include <QStringList>

#include <atomic>
#include <thread>

class LinkSwapper
{
public:
    // Each swap takes one of `directories` (picked by a generator seeded with `seed`), moves
    // it into `holdDir` (on the same file system), puts a link to `linkTarget` in its place,
    // waits a moment, and puts the directory back. A directory that is not there is skipped.
    LinkSwapper(const QStringList &directories, const QString &linkTarget, const QString &holdDir, quint32 seed);
    ~LinkSwapper();

    void start();
    // Ends the loop after the swap in hand, which leaves every directory where it was.
    void stop();
    int swaps() const { return swapCount.load(); }

    // The seed for a race test: RACE_SEED from the environment, else `fallback`; printed
    // either way so that a failing run can be repeated.
    static quint32 seedFromEnvironment(quint32 fallback);

    // Why a race test is skipped where directories are walked by path (Windows, and a build
    // with SOFTWARE_UPGRADE_PORTABLE): there the guarantee it checks is not given.
    static constexpr const char PathWalkSkip[] =
        "no swap of a directory for a link leads outside only where directories are held by handle; "
        "a walk by path cannot be safe against a concurrent swap of a directory for a link";

private:
    void run();

    const QStringList directories;
    const QString linkTarget;
    const QString holdDir;
    const quint32 seed;
    std::atomic<bool> stopping{false};
    std::atomic<int> swapCount{0};
    std::thread worker;
};
