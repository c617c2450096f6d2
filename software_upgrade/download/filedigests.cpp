/*
 * Computes MD5 and optional SHA-256 over a stream of blocks, either in the caller's thread or on
 * one thread per digest. In the threaded form the owner queues each block on every lane in use,
 * and each lane takes its blocks in order and hashes them off the lock. One mutex and one
 * condition variable serve both directions: new work wakes the lanes, finished work wakes an owner
 * waiting for room or for idleness.
 */
#include "filedigests.h"

void FileDigests::add(const QByteArray &bytes)
{
    md5.addData(bytes);
    if (withSha256)
        sha256.addData(bytes);
}

void FileDigests::reset(bool sha256Wanted)
{
    withSha256 = sha256Wanted;
    md5.reset();
    if (withSha256)
        sha256.reset();
}

BackgroundDigests::BackgroundDigests(qint64 limit) : backlogLimit(limit)
{
    lanes[0].digest = &state.md5;
    lanes[1].digest = &state.sha256;
}

BackgroundDigests::~BackgroundDigests()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    // Blocks still queued are dropped unhashed; only the one being hashed is finished before the
    // join.
    changed.notify_all();
    for (Lane &lane : lanes) {
        if (lane.thread.joinable())
            lane.thread.join();
    }
}

void BackgroundDigests::add(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    std::unique_lock<std::mutex> lock(mutex);
    const int used = lanesInUse();
    // Started with the first bytes: a worker that never hashes never holds a thread.
    for (int i = 0; i < used; ++i) {
        if (!lanes[i].thread.joinable())
            lanes[i].thread = std::thread(&BackgroundDigests::run, this, std::ref(lanes[i]));
    }
    // The check comes before the block is queued, so a backlog can pass the limit by one block:
    // with a limit of 2 MiB, a lane at exactly 2 MiB still takes 1 MiB more.
    changed.wait(lock, [this, used] {
        for (int i = 0; i < used; ++i) {
            if (lanes[i].backlogBytes > backlogLimit)
                return false;
        }
        return true;
    });
    // The array is shared, not copied: its bytes stay alive until every lane has hashed them.
    for (int i = 0; i < used; ++i) {
        lanes[i].backlog.push_back(bytes);
        lanes[i].backlogBytes += bytes.size();
    }
    lock.unlock();
    changed.notify_all();
}

void BackgroundDigests::reset(bool withSha256)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Lanes write to the digests without the lock, so these may be reset only once no lane is
    // hashing.
    waitUntilIdle(lock);
    state.reset(withSha256);
}

const FileDigests &BackgroundDigests::digests()
{
    std::unique_lock<std::mutex> lock(mutex);
    waitUntilIdle(lock);
    // Nothing touches the state again until the owner adds bytes.
    return state;
}

void BackgroundDigests::waitUntilIdle(std::unique_lock<std::mutex> &lock)
{
    changed.wait(lock, [this] {
        for (const Lane &lane : lanes) {
            if (!lane.backlog.empty() || lane.hashing)
                return false;
        }
        return true;
    });
}

void BackgroundDigests::run(Lane &lane)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this, &lane] { return stopping || !lane.backlog.empty(); });
        if (stopping)
            return;
        QByteArray bytes = lane.backlog.front();
        lane.backlog.pop_front();
        // Keeps waitUntilIdle() waiting while the queue is already empty but its last block is not
        // yet in the digest.
        lane.hashing = true;
        lock.unlock();
        lane.digest->addData(bytes);
        const qint64 hashed = bytes.size();
        // Released here, off the lock: the last reference frees the chunk.
        bytes = QByteArray();
        lock.lock();
        lane.hashing = false;
        lane.backlogBytes -= hashed;
        changed.notify_all();
    }
}
