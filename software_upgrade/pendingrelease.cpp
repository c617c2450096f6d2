/*
 * Turns an offer into a pending-list record and reads such records back, both through parse(), so
 * the kept JSON and the fields agree.
 */
#include "pendingrelease.h"

#include "releaseoffer.h"

namespace {

constexpr ReleaseIdentity::Keys PendingKeys{"productId", "id", false};

} // namespace

PendingRelease PendingRelease::fromOffer(const ReleaseOffer &offer, int productId)
{
    QJsonObject record{{"url", offer.policyAddress()}};
    // Adds the identity under the same keys parse() reads it with.
    offer.ofProduct(productId).writeTo(record, PendingKeys);
    return parse(record).view;
}

Parsed<PendingRelease> PendingRelease::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    PendingRelease release;
    release.source = value;
    release.policy = fields.text("url");
    release.readIdentity(fields, PendingKeys);
    return {release, fields.problem()};
}
