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

BackgroundDigests::BackgroundDigests(qint64 limit) : backlogLimit(limit) {}

BackgroundDigests::~BackgroundDigests()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

void BackgroundDigests::add(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    std::unique_lock<std::mutex> lock(mutex);
    // Started with the first bytes: a worker that never hashes never holds a thread.
    if (!thread.joinable())
        thread = std::thread(&BackgroundDigests::run, this);
    changed.wait(lock, [this] { return backlogBytes <= backlogLimit; });
    // The array is shared, not copied: its bytes stay alive until they are hashed.
    backlog.push_back(bytes);
    backlogBytes += bytes.size();
    lock.unlock();
    changed.notify_all();
}

void BackgroundDigests::reset(bool withSha256)
{
    std::unique_lock<std::mutex> lock(mutex);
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
    changed.wait(lock, [this] { return backlog.empty() && !hashing; });
}

void BackgroundDigests::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !backlog.empty(); });
        if (stopping)
            return;
        QByteArray bytes = backlog.front();
        backlog.pop_front();
        hashing = true;
        lock.unlock();
        state.add(bytes);
        const qint64 hashed = bytes.size();
        // Released here, off the lock: the last reference frees the chunk.
        bytes = QByteArray();
        lock.lock();
        hashing = false;
        backlogBytes -= hashed;
        changed.notify_all();
    }
}
