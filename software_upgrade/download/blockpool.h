#pragma once

#include <QByteArray>

#include <vector>

// Files are read for hashing, and received chunks written and hashed, in blocks of this
// size: a chunk of the whole read buffer is never copied whole.
constexpr qint64 DataBlockSize = 1048576;

// Buffers of one size handed round for a stream of blocks. A fresh buffer for every block
// costs a page fault for each of its pages, every time, which is most of the cost of moving
// bytes through memory on some machines; a buffer from here comes back once every other
// holder of it (the digest threads) has let it go.
class BlockPool
{
public:
    explicit BlockPool(int blockSize, int count = 4) : size(blockSize), buffers(size_t(count)) {}

    // A buffer of the block size that nobody else holds.
    QByteArray &take()
    {
        for (size_t i = 0; i < buffers.size(); ++i) {
            QByteArray &buffer = buffers[(next + i) % buffers.size()];
            if (buffer.isDetached() || buffer.isNull()) {
                next = (next + i + 1) % buffers.size();
                if (buffer.size() != size) {
                    // Kept whole even while it holds a short block: a buffer shrunk below half
                    // its size would otherwise be given back and allocated again.
                    buffer.reserve(size);
                    buffer.resize(size);
                }
                return buffer;
            }
        }
        // All still shared: this one is left to its other holders, and replaced.
        QByteArray &buffer = buffers[next];
        next = (next + 1) % buffers.size();
        buffer = QByteArray();
        buffer.reserve(size);
        buffer.resize(size);
        return buffer;
    }

private:
    const int size;
    std::vector<QByteArray> buffers;
    size_t next = 0;
};
