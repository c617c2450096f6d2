/*
 * A worker thread keeps moving a randomly chosen directory aside, puts a symlink to linkTarget in
 * its place for under 300 microseconds, then moves it back, so code under test meets paths that
 * change beneath it. start() launches it; stop() or the destructor ends and joins it. Off Unix the
 * thread does nothing.
 */
#include "linkswapper.h"

#include <QDebug>
#include <QFile>

#include <random>

#ifdef Q_OS_UNIX
#include <cstdio>
#include <unistd.h>
#endif

LinkSwapper::LinkSwapper(const QStringList &directories, const QString &linkTarget, const QString &holdDir,
                         quint32 seed)
    : directories(directories), linkTarget(linkTarget), holdDir(holdDir), seed(seed)
{
}

LinkSwapper::~LinkSwapper() { stop(); }

quint32 LinkSwapper::seedFromEnvironment(quint32 fallback)
{
    bool ok = false;
    // An unset or malformed variable leaves ok false and selects the fallback.
    const quint32 fromEnvironment = qEnvironmentVariable("RACE_SEED").toUInt(&ok);
    const quint32 chosen = ok ? fromEnvironment : fallback;
    qInfo().noquote() << "race seed" << chosen << "(RACE_SEED overrides it)";
    return chosen;
}

void LinkSwapper::start()
{
    stopping = false;
    worker = std::thread([this] { run(); });
}

void LinkSwapper::stop()
{
    // The flag is read between rounds, so a swap under way is undone before join() returns.
    stopping = true;
    if (worker.joinable())
        worker.join();
}

void LinkSwapper::run()
{
#ifdef Q_OS_UNIX
    std::mt19937 generator(seed);
    const QByteArray target = QFile::encodeName(linkTarget);
    while (!stopping) {
        const int index = int(generator() % quint32(directories.size()));
        const QByteArray directory = QFile::encodeName(directories.at(index));
        // Named by index, so directories with equal last names cannot collide. rename() needs
        // holdDir on the same file system.
        const QByteArray held = QFile::encodeName(holdDir + "/" + QString::number(index));
        if (::rename(directory.constData(), held.constData()) != 0) {
            ::usleep(50);
            continue;
        }
        if (::symlink(target.constData(), directory.constData()) == 0) {
            ++swapCount;
            ::usleep(generator() % 300);
            ::unlink(directory.constData());
        }
        ::rename(held.constData(), directory.constData());
        ::usleep(generator() % 100);
    }
#endif
}
