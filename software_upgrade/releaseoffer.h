#pragma once

#include "recordfield.h"

#include <QList>

// One release a version reply offers: an entry of its data/softwares. Its release version is
// "id".
class ReleaseOffer : public ReleaseIdentity
{
public:
    static Parsed<ReleaseOffer> parse(const QJsonValue &value);

    // Where the release's policy is ("policyUrl").
    const QString &policyAddress() const { return policy; }

    // The entry as the reply gave it.
    const QJsonValue &json() const { return source; }

private:
    // The reply names the product, for all its offers.
    using ReleaseIdentity::productId;

    QJsonValue source;
    QString policy;
};

// The "data" of a version reply: the addresses to use from now on and the releases offered.
class VersionReply
{
public:
    // `root` is the reply's top-level object.
    static Parsed<VersionReply> parse(const QJsonObject &root);

    // The address of the version service ("url") and of the installation reports
    // ("callbackUrl").
    const QString &serviceAddress() const { return service; }
    const QString &callbackAddress() const { return callback; }
    int productId() const { return product; }
    // Every entry of "softwares", usable or not, in the reply's order.
    const QList<ReleaseOffer> &offers() const { return releases; }

    // The reply's "data" as it came.
    const QJsonObject &data() const { return source; }

private:
    QJsonObject source;
    QString service;
    QString callback;
    int product = 0;
    QList<ReleaseOffer> releases;
};
