#pragma once

#include <QtGlobal>

#include <sys/resource.h>

// While one lives, no file of the process may grow beyond `bytes`, as on a disk that fills
// up: a write that crosses the limit is taken in part and the next one fails (with 0, every
// write fails). The signal the system sends for such a write is ignored meanwhile, so the
// write fails with EFBIG instead of ending the process. The previous limit and handler come
// back when it goes.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    // False when the limit could not be set: the test cannot show what it is about.
    bool active() const { return isActive; }

private:
    rlimit saved{};
    void (*previousHandler)(int) = nullptr;
    bool isActive = false;
};
