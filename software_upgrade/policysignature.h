#pragma once

#include "releasekeys.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Whether a policy is the publisher's, and whether it is the one for the release offered.

constexpr int PolicySignatureSize = 64;

// Why `signatureText` is not a signature of exactly the bytes `policy` under one of `keys`,
// or empty when it is one. The text is the base64 of a 64-byte Ed25519 signature;
// whitespace around it does not count. A key that ReleaseKeyProblem refuses never verifies
// anything.
QString PolicySignatureProblem(const QByteArray &policy, const QByteArray &signatureText, const ReleaseKeys &keys);

// Why a policy does not name the release it was offered for, or empty when it does: its own
// top-level "softwareId" (a whole number) and "version" (text) must be the release's. A
// signature says who wrote a policy, not which release it belongs to; without this, a signed
// policy of one item or version could be served for another.
QString PolicyReleaseProblem(const QJsonObject &policy, int softwareId, const QString &version);

// Why a policy does not bind the bytes of each file it lists, or empty when it does: every
// entry of its "files" must give a "sha256" of 64 hexadecimal digits and a "size" that is a
// whole number of bytes. A signature over a policy without them would let the host that
// serves the files send other bytes (an empty MD5 checks nothing, and MD5 collisions can be
// made at will), or send without end.
QString PolicyFilesProblem(const QJsonObject &policy);
