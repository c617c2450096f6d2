#include "pendingrelease.h"

#include "releaseoffer.h"

PendingRelease PendingRelease::fromOffer(const ReleaseOffer &offer, int productId)
{
    return parse(QJsonObject{
                     {"url", offer.policyAddress()},
                     {"version", offer.version()},
                     {"versionType", offer.versionType()},
                     {"productId", productId},
                     {"id", offer.releaseVersionId()},
                     {"softwareId", offer.softwareId()},
                     {"softwareTag", offer.softwareTag()},
                 })
        .view;
}

Parsed<PendingRelease> PendingRelease::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    PendingRelease release;
    release.source = value;
    release.policy = fields.text("url");
    release.versionText = fields.text("version");
    release.type = fields.text("versionType");
    release.product = fields.integer("productId");
    release.releaseId = fields.integer("id");
    release.id = fields.integer("softwareId");
    release.tag = fields.text("softwareTag");
    return {release, fields.problem()};
}
