#pragma once

#include "recordfield.h"

class ReleaseOffer;

// A release offered and not installed, whose policy is still to be fetched: an entry of the
// pending list, made from its offer.
class PendingRelease
{
public:
    PendingRelease() = default;
    // The offer of a reply for `productId`.
    static PendingRelease fromOffer(const ReleaseOffer &offer, int productId);
    static Parsed<PendingRelease> parse(const QJsonValue &value);

    // Where its policy is ("url"); its signature lies beside it.
    const QString &policyAddress() const { return policy; }
    const QString &version() const { return versionText; }
    const QString &versionType() const { return type; }
    int productId() const { return product; }
    // The release version the installation report names ("id").
    int releaseVersionId() const { return releaseId; }
    int softwareId() const { return id; }
    const QString &softwareTag() const { return tag; }
    QString key() const { return ReleaseKey(id, versionText); }

    const QJsonValue &json() const { return source; }

private:
    QJsonValue source;
    QString policy;
    QString versionText;
    QString type;
    int product = 0;
    int releaseId = 0;
    int id = 0;
    QString tag;
};
