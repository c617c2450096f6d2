#pragma once

#include <QByteArray>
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

// The answer at `path` with `offer` in it, or a new answer when there is no file: the
// addresses given replace the file's, and `offer` replaces the offer of its software item or
// joins the others after them. A new answer needs every address. False with `error` filled
// when the file is not an answer or the answer would lack an address.
bool MergedServiceAnswer(const QString &path, const ServiceAddresses &addresses, const ServiceOffer &offer,
                         QByteArray *answer, QString *error);

// Replaces the file at `path` with `answer`, whole or not at all.
bool WriteServiceAnswer(const QString &path, const QByteArray &answer, QString *error);
