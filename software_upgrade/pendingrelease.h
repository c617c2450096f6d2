#pragma once

#include "recordfield.h"

class ReleaseOffer;

// A release offered and not installed, whose policy is still to be fetched: an entry of the
// pending list, made from its offer. Its release version is "id", as in the offer.
class PendingRelease : public ReleaseIdentity
{
public:
    PendingRelease() = default;
    // The offer of a reply for `productId`.
    static PendingRelease fromOffer(const ReleaseOffer &offer, int productId);
    static Parsed<PendingRelease> parse(const QJsonValue &value);

    // Where its policy is ("url"); its signature lies beside it.
    const QString &policyAddress() const { return policy; }

    const QJsonValue &json() const { return source; }

private:
    QJsonValue source;
    QString policy;
};
