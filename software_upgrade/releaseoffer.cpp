/*
 * Turns a version reply's JSON into typed values, each paired with the text of a problem found on
 * the way. The reply's parser hands every entry of "softwares" to the offer's parser and goes on
 * past a faulty one, so the caller gets the whole list as well as the complaint.
 */
#include "releaseoffer.h"

Parsed<ReleaseOffer> ReleaseOffer::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    ReleaseOffer offer;
    offer.source = value;
    offer.readIdentity(fields, {nullptr, "id", false});
    offer.policy = fields.text("policyUrl");
    return {offer, fields.problem()};
}

Parsed<VersionReply> VersionReply::parse(const QJsonObject &root)
{
    FieldReader top(root);
    VersionReply reply;
    const QJsonValue data = root.value(QLatin1String("data"));
    if (!data.isObject())
        top.note(data.isUndefined() ? "data is missing" : "data is not an object");
    reply.source = data.toObject();
    FieldReader fields(reply.source);
    reply.service = fields.text("url");
    reply.callback = fields.text("callbackUrl");
    reply.product = fields.integer("productId");
    const QJsonArray softwares = fields.array("softwares");
    reply.releases.reserve(softwares.size());
    // One problem is reported: that of "data" itself comes before those of its fields, and these
    // before an entry's. With entries 1 and 3 faulty the text starts with "softwares[1]: ".
    QString problem = top.problem().isEmpty() ? fields.problem() : top.problem();
    for (int i = 0; i < softwares.size(); ++i) {
        const Parsed<ReleaseOffer> offer = ReleaseOffer::parse(softwares.at(i));
        if (problem.isEmpty() && !offer.ok())
            problem = QString("softwares[%1]: %2").arg(i).arg(offer.problem);
        reply.releases.append(offer.view);
    }
    return {reply, problem};
}
