#pragma once

// Small helpers shared by the tests: checksums, reproducible payloads and file-tree access.

#include "releasesigning.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace TestEnv {

// Lower-case hex MD5 and SHA-256, the form the release server publishes. Qt computes them,
// not the library the agent uses.
QByteArray md5Hex(const QByteArray &data);
QByteArray sha256Hex(const QByteArray &data);

// A publisher's key: the same number always gives the same key.
ReleaseSigner signer(int number);

// The same seed always gives the same bytes, so a failing run can be reproduced.
QByteArray randomBytes(int n, quint32 seed);

// A hash of the text that is the same with every Qt (qHash is not: Qt 6 changed it), for
// deriving per-item seeds from the suite's seed. Equals Qt 5's qHash(text) with seed 0, so
// seeds printed by earlier runs still give the same data.
quint32 stableHash(const QString &text);

// A test's random seed: `fallback` unless the environment variable `name` gives another.
// Printed, so a failing run can be replayed.
quint32 seed(const char *name, quint32 fallback);

// Writes the whole file, creating missing parent directories.
bool writeFile(const QString &path, const QByteArray &data);

// Whole file content; empty if it cannot be read.
QByteArray readFile(const QString &path);

// Every file below dir (hidden ones too), relative to dir with '/' separators, sorted.
QStringList listTree(const QString &dir);

} // namespace TestEnv
