#pragma once

// Ed25519 signing of release policies, for publishing and for tests; the agent itself only
// verifies.

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_pkey_st;

class ReleaseSigner
{
public:
    // The private key of a PEM file as `openssl genpkey -algorithm ed25519` writes it. On
    // failure the signer is invalid and `error` says why.
    static ReleaseSigner fromPemFile(const QString &path, QString *error);
    // The key whose 32-byte seed is `seed`: the same seed always gives the same key.
    static ReleaseSigner fromSeed(const QByteArray &seed);

    bool isValid() const { return key != nullptr; }
    // The raw 32-byte public key, the form the agent's release keys take (in base64).
    QByteArray publicKey() const;
    // The raw 64-byte signature of `message`; empty on failure.
    QByteArray sign(const QByteArray &message) const;

private:
    std::shared_ptr<evp_pkey_st> key;
};
