/*
 * Feeds bytes into an OpenSSL digest context and renders its state as hex. The usable flag carries
 * a failure of setup, copying or feeding: later data is then ignored and hex() returns an empty
 * string, until a reset() or an assignment succeeds.
 */
#include "digest.h"

#include <QDebug>

#include <openssl/evp.h>

namespace {

const EVP_MD *mdOf(Digest::Algorithm algorithm)
{
    return algorithm == Digest::Md5 ? EVP_md5() : EVP_sha256();
}

} // namespace

void Digest::Free::operator()(evp_md_ctx_st *c) const
{
    EVP_MD_CTX_free(c);
}

Digest::Digest(Algorithm a) : algorithm(a), context(EVP_MD_CTX_new())
{
    reset();
}

Digest::~Digest() = default;

Digest::Digest(const Digest &other) : algorithm(other.algorithm), context(EVP_MD_CTX_new())
{
    // The null check comes first because the allocation may have failed; an unusable source makes
    // an unusable copy.
    usable = other.usable && context && EVP_MD_CTX_copy_ex(context.get(), other.context.get()) == 1;
}

Digest &Digest::operator=(const Digest &other)
{
    if (this != &other) {
        algorithm = other.algorithm;
        usable = other.usable && context && EVP_MD_CTX_copy_ex(context.get(), other.context.get()) == 1;
    }
    return *this;
}

void Digest::reset()
{
    // Initialising again drops the bytes added so far, so one object can serve file after file.
    usable = context && EVP_DigestInit_ex(context.get(), mdOf(algorithm), nullptr) == 1;
    if (!usable)
        qDebug().noquote() << "the crypto library cannot compute" << (algorithm == Md5 ? "MD5" : "SHA-256");
}

void Digest::addData(const char *data, qint64 size)
{
    // A negative size would become a huge length in the cast to size_t.
    if (usable && size > 0)
        usable = EVP_DigestUpdate(context.get(), data, size_t(size)) == 1;
}

QString Digest::hex() const
{
    if (!usable)
        return QString();
    // Finishing consumes the state, so finish a copy and keep this one going.
    std::unique_ptr<evp_md_ctx_st, Free> copy(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context.get()) != 1
        || EVP_DigestFinal_ex(copy.get(), out, &length) != 1)
        return QString();
    // Only the first length bytes of out are filled: 16 for MD5, giving 32 digits.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex());
}

bool SameDigest(const QString &actual, const QString &expected)
{
    // Two empty strings compare equal.
    return actual.compare(expected, Qt::CaseInsensitive) == 0;
}
