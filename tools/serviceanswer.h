#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The version service's answer for one product, branch and profile, as a static host serves
// it to the agent's version query:
//   {"code": 0, "data": {"url": ..., "callbackUrl": ..., "productId": N,
//                        "softwares": [{"softwareId", "version", "versionType", "id",
//                                       "softwareTag", "policyUrl"}, ...]}}
// One answer offers at most one release of each software item.

struct ServiceOffer
{
    int softwareId = 0;
    QString version;
    QString versionType;  // "force" or "normal"
    int releaseId = 0;    // the service's id of the release, sent back in its installation report
    QString softwareTag;  // left out of the answer when empty
    QString policyUrl;
};

// The answer's own fields; one left empty keeps what the file holds.
struct ServiceAddresses
{
    QString url;          // where later version queries go
    QString callbackUrl;  // where installation reports go
    std::optional<int> productId;
};

// Puts `offer` into `answer`, a new one when it is empty: the addresses given replace the
// answer's, and `offer` becomes the one offer of its software item, in the place of the
// first it had or after the others. Every other offer of the item goes (an offer being
// whatever the agent reads as one: an object whose softwareId reads as the item's); every
// other entry stays as it was, in its place. False with `error` filled when the answer is not
// one (see ReadServiceAnswer) or would lack an address.
bool MergeServiceOffer(QJsonObject *answer, const ServiceAddresses &addresses, const ServiceOffer &offer,
                       QString *error);

// The answer at `path`; an empty object when there is no file. False with `error` filled when
// the file is not one to merge into, which is left for its owner to look at: a link, not a
// regular file, larger than an answer the agent takes, not JSON, not an object, or with a
// `data` that is not an object or `softwares` in it that is not an array. The directory the
// file is in is the operator's to name, and may be reached through a link.
bool ReadServiceAnswer(const QString &path, QJsonObject *answer, QString *error);

// Replaces the file at `path` with `answer`, whole or not at all: written beside it under a
// new name and renamed over it, never through a link.
bool WriteServiceAnswer(const QString &path, const QJsonObject &answer, QString *error);
