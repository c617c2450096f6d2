/*
 * Updates a JSON answer file in three steps: read it into an object, merge one offer and any new
 * addresses in memory, write the object back. The caller holds the object between the steps and
 * must stop when one returns false, or a file that could not be read might be overwritten.
 */
#include "serviceanswer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

QJsonObject OfferObject(const ServiceOffer &offer)
{
    QJsonObject object{{"softwareId", offer.softwareId}, {"version", offer.version},
                       {"versionType", offer.versionType}, {"id", offer.releaseId},
                       {"policyUrl", offer.policyUrl}};
    if (!offer.softwareTag.isEmpty())
        object.insert("softwareTag", offer.softwareTag);
    return object;
}

} // namespace

bool MergeServiceOffer(QJsonObject *answer, const ServiceAddresses &addresses, const ServiceOffer &offer,
                       QString *error)
{
    if (answer->isEmpty())
        answer->insert("code", 0);
    // A copy, put back only at the end, so a failed merge leaves the answer's own "data"
    // unchanged.
    QJsonObject data = answer->value("data").toObject();
    if (!addresses.url.isEmpty())
        data.insert("url", addresses.url);
    if (!addresses.callbackUrl.isEmpty())
        data.insert("callbackUrl", addresses.callbackUrl);
    if (addresses.productId)
        data.insert("productId", *addresses.productId);
    // Checked after the new values are in, so each field may come from the arguments or the
    // existing answer.
    for (const char *key : {"url", "callbackUrl", "productId"}) {
        if (!data.contains(key)) {
            *error = QString("a new answer needs --service-url, --callback-url and --product-id; it has no ") + key;
            return false;
        }
    }

    QJsonArray softwares = data.value("softwares").toArray();
    int index = 0;
    // An entry without an integer id reads as -1, so it cannot pass for id 0. With ids 3 and 7,
    // offer 7 replaces index 1; offer 9 stops at index 2, the size, and is appended.
    while (index < softwares.size() && softwares.at(index).toObject().value("softwareId").toInt(-1) != offer.softwareId)
        ++index;
    if (index < softwares.size())
        softwares.replace(index, OfferObject(offer));
    else
        softwares.append(OfferObject(offer));
    data.insert("softwares", softwares);
    answer->insert("data", data);
    return true;
}

bool ReadServiceAnswer(const QString &path, QJsonObject *answer, QString *error)
{
    QFile file(path);
    if (!file.exists()) {
        *answer = QJsonObject();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + path + ": " + file.errorString();
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A "data" of another type is refused because the merge would read it as an empty object and
    // overwrite it.
    if (!document.isObject() || (document.object().contains("data") && !document.object().value("data").isObject())) {
        *error = path + " is not a version-service answer"
                 + (parseError.error != QJsonParseError::NoError ? ": " + parseError.errorString() : QString());
        return false;
    }
    *answer = document.object();
    return true;
}

bool WriteServiceAnswer(const QString &path, const QJsonObject &answer, QString *error)
{
    const QByteArray bytes = QJsonDocument(answer).toJson();
    // QSaveFile puts its temporary file beside the target, so the directory must exist before
    // open(); the old file stays until commit() succeeds.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = "cannot write " + path + ": " + file.errorString();
        return false;
    }
    return true;
}
