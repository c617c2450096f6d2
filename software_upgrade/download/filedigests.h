#pragma once

#include "digest.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// What a file and its sources are known by: its size and digests (hex, either case); -1 and
// empty digests where not known, which ask nothing of a file checked against them.
struct FileIdentity
{
    qint64 size = -1;
    QString md5;
    QString sha256;
};

// The digests the agent keeps of a file's bytes. Every byte passes through add(), so a
// further digest is one more member, one more line there and one in reset(). MD5 is always
// kept; SHA-256 only where a file is checked against one, since it costs a pass of its own.
// A copy carries the state on, to be continued apart.
class FileDigests
{
public:
    explicit FileDigests(bool withSha256 = false) { reset(withSha256); }
    void add(const QByteArray &bytes);
    void reset(bool withSha256);
    // Lower-case hexadecimal, 32 characters; empty when the crypto library cannot compute
    // MD5 (one restricted to FIPS), which matches no expected digest.
    QString md5Hex() const { return md5.hex(); }
    // Lower-case hexadecimal, 64 characters; empty when not kept.
    QString sha256Hex() const { return withSha256 ? sha256.hex() : QString(); }

private:
    friend class BackgroundDigests;
    Digest md5{Digest::Md5};
    Digest sha256{Digest::Sha256};
    bool withSha256 = false;
};

// FileDigests kept up to date on threads of their own, so that hashing a chunk runs beside
// receiving and writing the next instead of after them. Each digest has a thread of its own
// (MD5 always, SHA-256 while it is kept), fed the same shared blocks, so a second digest
// adds no time on a machine with a core to spare. add() returns at once unless more than
// `backlogLimit` bytes already wait for a digest, which bounds the memory held; every other
// call first waits until the bytes given so far are hashed. All calls come from one thread,
// the one that owns the object.
class BackgroundDigests
{
public:
    explicit BackgroundDigests(qint64 backlogLimit);
    ~BackgroundDigests();
    BackgroundDigests(const BackgroundDigests &) = delete;
    BackgroundDigests &operator=(const BackgroundDigests &) = delete;

    void add(const QByteArray &bytes);
    void reset(bool withSha256);
    // The digests of every byte given since the last reset.
    const FileDigests &digests();

private:
    // One digest's thread and the blocks waiting for it. A block stays counted until it is
    // hashed, so the blocks alive are at most the slowest lane's count.
    struct Lane
    {
        Digest *digest = nullptr;
        std::deque<QByteArray> backlog;
        qint64 backlogBytes = 0;
        bool hashing = false;
        std::thread thread;
    };

    void run(Lane &lane);
    int lanesInUse() const { return state.withSha256 ? 2 : 1; }
    void waitUntilIdle(std::unique_lock<std::mutex> &lock);

    const qint64 backlogLimit;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    FileDigests state;
    Lane lanes[2];
};
