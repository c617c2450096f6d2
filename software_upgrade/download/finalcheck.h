#pragma once

#include "filedigests.h"

#include <QString>

class QFile;

// What the bytes of a file must be once they are all in (its size, MD5 and SHA-256, each
// where known), and the digests of the bytes so far, kept up to date as they are written so
// that a finished transfer needs no second read of the file.
class FinalCheck
{
public:
    // Checks for `want` from now on; the bytes so far start over.
    void expect(const FileIdentity &want);
    const FileIdentity &expected() const { return want; }
    bool checksDigest() const { return !want.md5.isEmpty() || !want.sha256.isEmpty(); }

    // The bytes so far start over from none.
    void restart() { running.reset(!want.sha256.isEmpty()); }
    // The next bytes of the file, in order; shared with the digests' thread, not copied.
    void add(const QByteArray &block)
    {
        if (checksDigest())
            running.add(block);
    }
    // One read of `file`: its first `prefixLength` bytes become the bytes so far, so that a
    // resumed transfer goes on from there without reading the file again, and `whole` ends
    // with the digests of the whole file. Each byte is hashed once. False when the file
    // cannot be read.
    bool readFile(QFile &file, quint64 prefixLength, FileDigests &whole);

    // True when a file with these digests and size is the one expected. A digest the check
    // does not have passes; an empty md5 (no file could be read) passes an empty expected one.
    bool isExpected(const QString &md5, const QString &sha256, qint64 size) const;
    // Why `bytes` bytes are too few for the file; empty when they are not.
    QString shortfall(quint64 bytes) const;
    // How the digests of the bytes so far differ from those expected; empty when they agree,
    // or when none are expected.
    QString mismatch();

private:
    FileIdentity want;
    // Blocks wait to be hashed up to this much, so hashing keeps pace with the disk without
    // holding a chunk's worth.
    BackgroundDigests running{2 * 1024 * 1024};
};
