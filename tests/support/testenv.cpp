/*
 * Gives tests repeatable data and plain file access. Keys, payload bytes and hashes follow from
 * the number, seed or text passed in; only seed() looks at the environment. File errors come back
 * as false or as an empty array, so a caller cannot tell an unreadable file from an empty one.
 */
#include "testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace TestEnv {

QByteArray md5Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

ReleaseSigner signer(int number)
{
    // Hashing the decimal text turns a number of any length into 32 bytes of seed.
    return ReleaseSigner::fromSeed(QCryptographicHash::hash(QByteArray::number(number), QCryptographicHash::Sha256));
}

QByteArray randomBytes(int n, quint32 seed)
{
    QByteArray out(qMax(n, 0), Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (int i = 0; i < out.size(); i += 4) {
        const quint32 word = gen.generate();
        // Shifts take the lowest byte first whatever the machine's byte order: 0x04030201 gives 01
        // 02 03 04. For n = 6 the second word fills two bytes and the rest of it is dropped.
        for (int k = 0; k < 4 && i + k < out.size(); ++k)
            out[i + k] = char((word >> (8 * k)) & 0xFF);
    }
    return out;
}

quint32 stableHash(const QString &text)
{
    quint32 h = 0;
    for (const QChar c : text)
        h = 31 * h + c.unicode();
    return h;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The flush brings out an error that buffered data would otherwise meet only on closing.
    return file.write(data) == data.size() && file.flush();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QStringList listTree(const QString &dir)
{
    const QDir root(dir);
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(root.relativeFilePath(it.next()));
    // The iterator promises no order, so sorting makes two listings comparable.
    out.sort();
    return out;
}

} // namespace TestEnv

quint32 TestEnv::seed(const char *name, quint32 fallback)
{
    bool ok = false;
    const quint32 fromEnvironment = qEnvironmentVariable(name).toUInt(&ok);
    // An unset variable, or text that is not a number fitting 32 bits, leaves ok false; "0" is a
    // seed like others.
    const quint32 chosen = ok ? fromEnvironment : fallback;
    qInfo("seed %u (replay another with %s=<seed>)", chosen, name);
    return chosen;
}
