#include "finalcheck.h"

#include "blockpool.h"
#include "digest.h"

#include <QDebug>
#include <QFile>

void FinalCheck::expect(const FileIdentity &expected)
{
    want = expected;
    restart();
}

bool FinalCheck::readFile(QFile &file, quint64 prefixLength, FileDigests &whole)
{
    const quint64 size = quint64(file.size());
    quint64 position = 0;
    bool past = false;
    while (position < size) {
        if (!past && position >= prefixLength) {
            // The rest goes on from the prefix's digests, here.
            whole = running.digests();
            past = true;
        }
        // A block never straddles the end of the prefix.
        const qint64 want = past ? DataBlockSize : qint64(qMin<quint64>(DataBlockSize, prefixLength - position));
        const QByteArray block = file.read(want);
        if (block.isEmpty()) {
            qDebug().noquote() << "hasherr";
            return false;
        }
        // A block handed to the digests' thread is shared with it, not copied.
        if (past)
            whole.add(block);
        else
            running.add(block);
        position += quint64(block.size());
    }
    if (!past)
        whole = running.digests();
    return true;
}

bool FinalCheck::isExpected(const QString &md5, const QString &sha256, qint64 size) const
{
    return SameDigest(md5, want.md5) && (want.sha256.isEmpty() || SameDigest(sha256, want.sha256))
           && (want.size < 0 || size == want.size);
}

QString FinalCheck::shortfall(quint64 bytes) const
{
    if (want.size < 0 || bytes >= quint64(want.size))
        return QString();
    return QString("the file ended after %1 of its %2 bytes").arg(bytes).arg(want.size);
}

QString FinalCheck::mismatch()
{
    const FileDigests &digests = running.digests();
    if (!want.md5.isEmpty() && !SameDigest(digests.md5Hex(), want.md5))
        return QString("the file's digest is %1, not %2").arg(digests.md5Hex(), want.md5);
    if (!want.sha256.isEmpty() && !SameDigest(digests.sha256Hex(), want.sha256))
        return QString("the file's SHA-256 is %1, not %2").arg(digests.sha256Hex(), want.sha256);
    return QString();
}
