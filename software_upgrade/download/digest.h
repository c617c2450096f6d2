#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

struct evp_md_ctx_st;

// A digest fed as bytes arrive, computed by libcrypto: its SHA-256 uses the CPU's SHA
// instructions where there are any (eight times as fast as Qt's on a CPU that has them), and
// its MD5 is a tenth faster than Qt's.
class Digest
{
public:
    enum Algorithm { Md5, Sha256 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    // A copy carries the state on: the digest of a prefix, continued two ways.
    Digest(const Digest &other);
    Digest &operator=(const Digest &other);

    void reset();
    void addData(const char *data, qint64 size);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // Lower-case hex of everything added since the last reset; more may be added after.
    // Empty when the library cannot compute this digest (a FIPS-only library has no MD5),
    // which matches no expected digest.
    QString hex() const;

private:
    struct Free
    {
        void operator()(evp_md_ctx_st *context) const;
    };
    Algorithm algorithm;
    std::unique_ptr<evp_md_ctx_st, Free> context;
    bool usable = false;
};

// Whether `actual` is the digest `expected` names: hex digits compared without regard to
// letter case.
bool SameDigest(const QString &actual, const QString &expected);
