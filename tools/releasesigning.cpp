/*
 * Holds an Ed25519 private key through OpenSSL, loaded from PEM text or a raw seed, and derives
 * the public key or signs with it. A loader that fails returns a signer with a null key, and the
 * later calls then give empty bytes, so callers test isValid() or emptiness. Copies of a signer
 * share one key, freed with the last of them.
 */
#include "releasesigning.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

// An encrypted key is refused instead of prompting on the terminal for its passphrase.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

} // namespace

ReleaseSigner ReleaseSigner::fromPemFile(const QString &path, QString *error)
{
    ReleaseSigner signer;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + path + ": " + file.errorString();
        return signer;
    }
    const QByteArray pem = file.readAll();
    // The BIO reads pem's bytes in place, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), &BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        // The key is null or of another type here; EVP_PKEY_free accepts null.
        EVP_PKEY_free(key);
        *error = path + " holds no unencrypted Ed25519 private key in PEM form";
        return signer;
    }
    signer.key.reset(key, EVP_PKEY_free);
    return signer;
}

ReleaseSigner ReleaseSigner::fromSeed(const QByteArray &seed)
{
    ReleaseSigner signer;
    // A seed that is not 32 bytes gives null, and so an invalid signer.
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char *>(seed.constData()),
                                                 size_t(seed.size()));
    if (key)
        signer.key.reset(key, EVP_PKEY_free);
    return signer;
}

QByteArray ReleaseSigner::publicKey() const
{
    QByteArray raw(32, '\0');
    size_t length = size_t(raw.size());
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length) != 1)
        return QByteArray();
    raw.truncate(int(length));
    return raw;
}

QByteArray ReleaseSigner::sign(const QByteArray &message) const
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    QByteArray signature(64, '\0');
    size_t length = size_t(signature.size());
    // Ed25519 does its own hashing, so the digest type stays null and the message goes in whole,
    // in one call.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                          reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()))
               != 1)
        return QByteArray();
    signature.truncate(int(length));
    return signature;
}
