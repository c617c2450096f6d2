#include "releasekeys.h"

#include "configmanager.h"
#include "releasekeys_builtin.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>

ReleaseKeys ParseReleaseKeys(const QStringList &entries, const QString &source)
{
    ReleaseKeys keys;
    for (int i = 0; i < entries.size(); ++i) {
        const QString entry = entries.at(i).trimmed();
        if (entry.isEmpty() || entry.startsWith('#'))
            continue;
        const auto decoded = QByteArray::fromBase64Encoding(entry.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || decoded.decoded.size() != ReleaseKeySize) {
            qDebug().noquote() << QString("entry %1 of %2 is not the base64 text of a %3-byte key; ignored")
                                      .arg(i + 1)
                                      .arg(source)
                                      .arg(ReleaseKeySize);
            continue;
        }
        keys.append(decoded.decoded);
    }
    return keys;
}

ReleaseKeys LoadReleaseKeys()
{
    const QString builtIn = QStringLiteral(RELEASE_PUBLIC_KEYS_BUILTIN);
    ReleaseKeys keys = ParseReleaseKeys(builtIn.split(';'), "the built-in release keys");

    const QString path = ReplaceAll(
        ReplaceAll(QCoreApplication::applicationDirPath() + "/release-keys.txt", "\\", "/"), "//", "/");
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        keys += ParseReleaseKeys(QString::fromUtf8(file.readAll()).split('\n'), path);

    if (keys.isEmpty())
        qDebug().noquote() << "no release keys: releases are not signature-checked";
    else
        qDebug().noquote() << QString("policies must be signed with one of the %1 release keys").arg(keys.size());
    return keys;
}
