/*
 * Judges a policy in three separate checks, each answering with an empty string when it passes and
 * otherwise with a phrase beginning "it" or "its", to follow a subject the caller supplies. The
 * first takes the raw bytes and leaves the Ed25519 arithmetic to OpenSSL. The other two take
 * parsed JSON and know nothing of signatures, so a pass there says nothing about who wrote the
 * policy.
 */
#include "policysignature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <openssl/evp.h>

#include <memory>

namespace {

struct FreeKey
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct FreeContext
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// The comparisons with 1 matter: OpenSSL reports some failures as negative numbers, which would
// count as true in a plain test.
bool verifies(const QByteArray &message, const QByteArray &signature, const QByteArray &key)
{
    std::unique_ptr<EVP_PKEY, FreeKey> publicKey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), size_t(key.size())));
    std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself, so the digest given here is none.
    return publicKey && context
           && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1
           && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                               size_t(signature.size()),
                               reinterpret_cast<const unsigned char *>(message.constData()),
                               size_t(message.size()))
                  == 1;
}

bool isSha256Hex(const QJsonValue &value)
{
    const QString text = value.toString();
    if (!value.isString() || text.size() != 64)
        return false;
    // Compared by ASCII range, since QChar::isDigit() would also take the digits of other scripts.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// A length the download worker can hold to: a whole, non-negative number that a double
// carries exactly.
bool isByteCount(const QJsonValue &value)
{
    // Anything but a number becomes -1 and fails. The upper bound, 2^53, is tested before the
    // cast, because casting a double outside qint64's range is undefined. 1.5 is cast to 1,
    // differs from it and is refused; 0 passes.
    const double bytes = value.toDouble(-1);
    return value.isDouble() && bytes >= 0 && bytes <= 9007199254740992.0 && bytes == double(qint64(bytes));
}

QString shown(const QJsonValue &value)
{
    if (value.isUndefined())
        return "nothing";
    // The value as JSON text, cut short: it comes from the host, and the log is one line.
    const QString text = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
    // QJsonDocument holds only an array or object, hence the wrapping; taking off the brackets
    // turns ["1.2"] into "1.2", quotes kept.
    const QString inner = text.mid(1, text.size() - 2);
    return inner.size() > 80 ? inner.left(77) + "..." : inner;
}

} // namespace

QString PolicySignatureProblem(const QByteArray &policy, const QByteArray &signatureText, const ReleaseKeys &keys)
{
    const QByteArray text = signatureText.trimmed();
    if (text.isEmpty())
        return "its signature is empty";
    // 64 bytes make 88 base64 characters. Without the abort option the decoder would skip illegal
    // characters instead of reporting them.
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok || decoded.decoded.size() != PolicySignatureSize)
        return QString("its signature is not the base64 text of %1 bytes").arg(PolicySignatureSize);
    for (const QByteArray &key : keys) {
        if (ReleaseKeyProblem(key).isEmpty() && verifies(policy, decoded.decoded, key))
            return QString();
    }
    return "its signature verifies under none of the release keys";
}

QString PolicyReleaseProblem(const QJsonObject &policy, int softwareId, const QString &version)
{
    const QJsonValue id = policy.value("softwareId");
    // Compared as doubles, so 7.5 does not pass for 7; the text "7" is refused too.
    if (!id.isDouble() || id.toDouble() != double(softwareId))
        return QString("it names software %1, not %2").arg(shown(id)).arg(softwareId);
    const QJsonValue ver = policy.value("version");
    if (!ver.isString() || ver.toString() != version)
        return QString("it names version %1, not %2").arg(shown(ver), shown(version));
    return QString();
}

QString PolicyFilesProblem(const QJsonObject &policy)
{
    const QJsonArray files = policy.value("files").toArray();
    for (int i = 0; i < files.size(); ++i) {
        // An entry that is no object becomes an empty one, which then fails for want of a sha256.
        const QJsonObject file = files.at(i).toObject();
        const QString which = QString("its file %1 (%2)").arg(i + 1).arg(shown(file.value("path")));
        if (!isSha256Hex(file.value("sha256")))
            return which + QString(" has sha256 %1, not 64 hexadecimal digits").arg(shown(file.value("sha256")));
        if (!isByteCount(file.value("size")))
            return which + QString(" has size %1, not a whole number of bytes").arg(shown(file.value("size")));
    }
    return QString();
}
