#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The publisher's Ed25519 public keys, each the raw 32 bytes. A policy signed with any one
// of them is trusted, so a new key can be added before the old one is retired.
using ReleaseKeys = QList<QByteArray>;

constexpr int ReleaseKeySize = 32;

// What the agent trusts to sign policies.
struct ReleaseKeyring
{
    ReleaseKeys keys;
    // Keys were configured: built in, or a key file is there. Then every policy must be
    // signed, and with no usable key at all every policy is refused: a key that was meant
    // to be there and is broken must not turn the check off.
    bool required = false;
};

// Why the raw `key` is no key to trust, or empty when it is one. Under a point of small
// order (the neutral point, or a point of order 2, 4 or 8) a constant signature verifies
// for every message, or for one in a few; an encoding whose y is not below the field prime
// is another spelling of a point and never the publisher's.
QString ReleaseKeyProblem(const QByteArray &key);

// The keys among `entries`, each the base64 text of a raw key. Blank entries and entries
// that start with "#" are skipped; any other entry that is not a usable key is logged by
// its place in `source` (never by its text: it may be a secret pasted there by mistake)
// and ignored.
ReleaseKeys ParseReleaseKeys(const QStringList &entries, const QString &source);

// The keys of `builtIn` (";"-separated) and of the file at `keyFile`, one a line. Only an
// empty `builtIn` and no entry at `keyFile` mean that no keys are configured. Says in the
// log whether releases will be signature-checked, and why none of the configured keys is
// usable when none is.
ReleaseKeyring LoadReleaseKeys(const QString &builtIn, const QString &keyFile);

// The keys built into the agent and those of release-keys.txt beside its executable.
ReleaseKeyring LoadReleaseKeys();
