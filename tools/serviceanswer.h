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
// answer's, and `offer` replaces the offer of its software item or joins the others after
// them. False with `error` filled when the answer would lack an address.
bool MergeServiceOffer(QJsonObject *answer, const ServiceAddresses &addresses, const ServiceOffer &offer,
                       QString *error);

// The answer at `path`; an empty object when there is no file. False with `error` filled when
// the file cannot be read or is not an answer, which is left for its owner to look at.
bool ReadServiceAnswer(const QString &path, QJsonObject *answer, QString *error);

// Replaces the file at `path` with `answer`, whole or not at all.
bool WriteServiceAnswer(const QString &path, const QJsonObject &answer, QString *error);
