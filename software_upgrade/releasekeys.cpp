#include "releasekeys.h"

#include "installlayout.h"
#include "platform.h"
#include "releasekeys_builtin.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

// The y coordinates, little-endian with the sign bit clear, of the eight points of small
// order: 0 (order 4, two points), 1 (the neutral point), p - 1 (order 2) and the two y of the
// four points of order 8. With either sign bit, a key of one of these is refused.
const char *const SmallOrderY[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
};

// y >= p = 2^255 - 19, which is ed ff ... ff 7f little-endian.
bool atLeastFieldPrime(const QByteArray &y)
{
    for (int i = 1; i < 31; ++i) {
        if (quint8(y.at(i)) != 0xff)
            return false;
    }
    return quint8(y.at(31)) == 0x7f && quint8(y.at(0)) >= 0xed;
}

struct SourceKeys
{
    ReleaseKeys keys;
    int entries = 0; // entries that are not blank and no comment
};

SourceKeys parse(const QStringList &entries, const QString &source)
{
    SourceKeys result;
    for (const QString &entry : entries) {
        const QString text = entry.trimmed();
        if (!text.isEmpty() && !text.startsWith('#'))
            ++result.entries;
    }
    result.keys = ParseReleaseKeys(entries, source);
    return result;
}

// Why a source that was configured gave no key, for the one line that says so.
QString whyNone(const SourceKeys &found, const QString &source)
{
    if (found.entries == 0)
        return source + " holds no key";
    return QString("none of the %1 entries of %2 is a usable key").arg(found.entries).arg(source);
}

} // namespace

QString ReleaseKeyProblem(const QByteArray &key)
{
    if (key.size() != ReleaseKeySize)
        return QString("not a %1-byte key").arg(ReleaseKeySize);
    QByteArray y = key;
    y[31] = char(quint8(y.at(31)) & 0x7f);
    if (atLeastFieldPrime(y))
        return "a key in a non-canonical encoding";
    for (const char *smallOrder : SmallOrderY) {
        if (y == QByteArray::fromHex(smallOrder))
            return "a key of small order, under which anyone can sign";
    }
    return QString();
}

ReleaseKeys ParseReleaseKeys(const QStringList &entries, const QString &source)
{
    ReleaseKeys keys;
    for (int i = 0; i < entries.size(); ++i) {
        const QString entry = entries.at(i).trimmed();
        if (entry.isEmpty() || entry.startsWith('#'))
            continue;
        const auto decoded = QByteArray::fromBase64Encoding(entry.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Only the one spelling of each key: the text must be what encoding the key gives.
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || decoded.decoded.size() != ReleaseKeySize
            || QString::fromLatin1(decoded.decoded.toBase64()) != entry) {
            qDebug().noquote() << QString("entry %1 of %2 is not the base64 text of a %3-byte key; ignored")
                                      .arg(i + 1)
                                      .arg(source)
                                      .arg(ReleaseKeySize);
            continue;
        }
        const QString problem = ReleaseKeyProblem(decoded.decoded);
        if (!problem.isEmpty()) {
            qDebug().noquote() << QString("entry %1 of %2 is %3; ignored").arg(i + 1).arg(source, problem);
            continue;
        }
        keys.append(decoded.decoded);
    }
    return keys;
}

ReleaseKeyring LoadReleaseKeys(const QString &builtIn, const QString &keyFile)
{
    ReleaseKeyring ring;
    QStringList whyNoKey;

    if (!builtIn.trimmed().isEmpty()) {
        ring.required = true;
        const QString source = "the built-in release keys";
        const SourceKeys found = parse(builtIn.split(';'), source);
        ring.keys += found.keys;
        if (found.keys.isEmpty())
            whyNoKey << whyNone(found, source);
    }

    // A dangling link is there too: whatever stands at the name was meant as the key file.
    const QFileInfo info(keyFile);
    if (info.exists() || info.isSymLink()) {
        ring.required = true;
        QFile file(keyFile);
        if (info.isDir()) {
            whyNoKey << keyFile + " is a directory";
        } else if (!file.open(QIODevice::ReadOnly)) {
            whyNoKey << QString("%1 cannot be read (%2)").arg(keyFile, file.errorString());
        } else {
            const QByteArray text = file.readAll();
            if (file.error() != QFileDevice::NoError) {
                whyNoKey << QString("%1 cannot be read (%2)").arg(keyFile, file.errorString());
            } else {
                const SourceKeys found = parse(QString::fromUtf8(text).split('\n'), keyFile);
                ring.keys += found.keys;
                if (found.keys.isEmpty())
                    whyNoKey << whyNone(found, keyFile);
            }
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
            // Whoever can write the file can add a key of their own.
            if (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther))
                qDebug().noquote() << keyFile + " is writable by group or others: whoever can write it can add a key";
#endif
        }
    }

    if (!ring.required)
        qDebug().noquote() << "no release keys: releases are not signature-checked";
    else if (ring.keys.isEmpty())
        qDebug().noquote() << "no usable release key:" << whyNoKey.join("; ") + "; every policy will be refused";
    else
        qDebug().noquote() << QString("policies must be signed with one of the %1 release keys").arg(ring.keys.size());
    return ring;
}

ReleaseKeyring LoadReleaseKeys()
{
    return LoadReleaseKeys(QStringLiteral(RELEASE_PUBLIC_KEYS_BUILTIN),
                           InstallLayout::BesideExecutable("release-keys.txt"));
}
