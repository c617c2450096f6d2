#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The publisher's Ed25519 public keys, each the raw 32 bytes. A policy signed with any one
// of them is trusted, so a new key can be added before the old one is retired. With none,
// releases are not signature-checked at all.
using ReleaseKeys = QList<QByteArray>;

constexpr int ReleaseKeySize = 32;

// The keys among `entries`, each the base64 text of a raw key. Blank entries and entries
// that start with "#" are skipped; any other entry that is not a key is logged by its
// place in `source` (never by its text: it may be a secret pasted there by mistake) and
// ignored.
ReleaseKeys ParseReleaseKeys(const QStringList &entries, const QString &source);

// The keys built into the agent (";"-separated) and those of release-keys.txt beside its
// executable, one a line. Says in the log whether releases will be signature-checked.
ReleaseKeys LoadReleaseKeys();
