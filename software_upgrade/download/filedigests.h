#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// The digests the agent keeps of a file's bytes. Every byte passes through add(), so a
// further digest is one more member, one more line there and one in reset().
class FileDigests
{
public:
    void add(const QByteArray &bytes) { md5.addData(bytes); }
    void reset() { md5.reset(); }
    // 32 lower-case hexadecimal characters.
    QString md5Hex() const { return QString::fromLatin1(md5.result().toHex()); }

private:
    QCryptographicHash md5{QCryptographicHash::Md5};
};

// FileDigests kept up to date on a thread of their own, so that hashing a chunk runs beside
// receiving and writing the next instead of after them. add() returns at once unless more
// than `backlogLimit` bytes already wait to be hashed, which bounds the memory held; every
// other call first waits until the bytes given so far are hashed. All calls come from one
// thread, the one that owns the object.
class BackgroundDigests
{
public:
    explicit BackgroundDigests(qint64 backlogLimit);
    ~BackgroundDigests();
    BackgroundDigests(const BackgroundDigests &) = delete;
    BackgroundDigests &operator=(const BackgroundDigests &) = delete;

    void add(const QByteArray &bytes);
    void reset();
    // The digests of every byte given since the last reset.
    const FileDigests &digests();

private:
    void run();
    void waitUntilIdle(std::unique_lock<std::mutex> &lock);

    const qint64 backlogLimit;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> backlog;
    qint64 backlogBytes = 0;
    bool hashing = false;
    bool stopping = false;
    FileDigests state;
    std::thread thread;
};
