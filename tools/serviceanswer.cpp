/*
 * Reads the JSON answer of the version service from a file, merges one software offer into it and
 * writes it back. Reading and merging share one check of the answer's shape, so data of another
 * shape is refused rather than overwritten. A missing file reads as an empty object, which the
 * merge fills in as a new answer. The caller runs read, merge and write in that order; the merge
 * itself touches no file.
 */
#include "serviceanswer.h"

#include "cversionmanager.h"
#include "outputdir.h"
#include "pinneddir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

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

// What makes `answer` no answer to merge into; empty when it is one.
QString Malformed(const QJsonObject &answer)
{
    // Absent members pass, since the merge creates them; a member that is present with another
    // type, null included, does not.
    if (answer.contains("data") && !answer.value("data").isObject())
        return "its data is not an object";
    const QJsonObject data = answer.value("data").toObject();
    if (data.contains("softwares") && !data.value("softwares").isArray())
        return "its data.softwares is not an array";
    return QString();
}

// Whether the agent takes `entry` for an offer of `softwareId`: it reads each entry as an
// object, and its softwareId as a whole number, 0 when it is none.
bool OffersItem(const QJsonValue &entry, int softwareId)
{
    // toInt() gives 0 for a missing id, for "7" as a string and for 2.5, so such entries match
    // only when `softwareId` is 0.
    return entry.isObject() && entry.toObject().value("softwareId").toInt() == softwareId;
}

} // namespace

// Changes `answer` in place, and its data only on success. Entries for other software and members
// not named here are kept as they were.
bool MergeServiceOffer(QJsonObject *answer, const ServiceAddresses &addresses, const ServiceOffer &offer,
                       QString *error)
{
    const QString malformed = Malformed(*answer);
    if (!malformed.isEmpty()) {
        *error = "not a version-service answer: " + malformed;
        return false;
    }
    // Only a new answer gets a code; one that already has members keeps its own, or its lack of
    // one.
    if (answer->isEmpty())
        answer->insert("code", 0);
    // This is a copy, so nothing set in it reaches the answer until it is inserted again at the
    // end.
    QJsonObject data = answer->value("data").toObject();
    if (!addresses.url.isEmpty())
        data.insert("url", addresses.url);
    if (!addresses.callbackUrl.isEmpty())
        data.insert("callbackUrl", addresses.callbackUrl);
    if (addresses.productId)
        data.insert("productId", *addresses.productId);
    // Checked after the given addresses are filled in, so each key may come from the request or
    // from the answer already there.
    for (const char *key : {"url", "callbackUrl", "productId"}) {
        if (!data.contains(key)) {
            *error = QString("a new answer needs --service-url, --callback-url and --product-id; it has no ") + key;
            return false;
        }
    }

    // The new offer takes the place of the first entry with its id, and further entries with that
    // id are dropped. Offering 7 into ids 3, 7, 7, 9 gives 3, 7, 9.
    QJsonArray softwares;
    bool offered = false;
    for (const QJsonValue &entry : data.value("softwares").toArray()) {
        if (!OffersItem(entry, offer.softwareId))
            softwares.append(entry);
        else if (!offered)
            softwares.append(OfferObject(offer));
        // Set only after the entry is handled, or the first match would be dropped instead of
        // replaced.
        offered = offered || OffersItem(entry, offer.softwareId);
    }
    if (!offered)
        softwares.append(OfferObject(offer));
    data.insert("softwares", softwares);
    answer->insert("data", data);
    return true;
}

// True with an empty `answer` means there is no file yet, or not even its directory. False always
// comes with `error` set, and leaves `answer` empty.
bool ReadServiceAnswer(const QString &path, QJsonObject *answer, QString *error)
{
    *answer = QJsonObject();
    const QFileInfo info(path);
    if (!QFileInfo::exists(info.absolutePath()))
        return true;
    QString why;
    const PinnedDir dir = PinnedDir::openRoot(info.absolutePath(), why);
    if (!dir.isValid()) {
        *error = "cannot read " + path + ": " + why;
        return false;
    }
    const PinnedDir::Kind kind = dir.kindOf(info.fileName());
    if (kind == PinnedDir::Missing)
        return true;
    if (kind != PinnedDir::File) {
        *error = "refusing " + path
                 + (kind == PinnedDir::Link ? ": a link; the answer replaces a file of its own, never what a link "
                                              "leads to"
                                            : ": not a regular file");
        return false;
    }
    QFile file;
    if (!dir.openFile(info.fileName(), file, QIODevice::ReadOnly, why)) {
        *error = "cannot read " + path + ": " + why;
        return false;
    }
    // Asks for one byte beyond the limit, which tells a file of exactly the limit from a larger
    // one without reading all of the latter.
    const QByteArray bytes = file.read(CVersionManager::MaxReplyBytes + 1);
    if (bytes.size() > CVersionManager::MaxReplyBytes) {
        *error = QString("%1 is larger than the %2 bytes of an answer the agent takes")
                     .arg(path)
                     .arg(CVersionManager::MaxReplyBytes);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // The object test must come before the shape check: object() of a document holding an array is
    // empty, and an empty object passes as well formed.
    const QString malformed = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                              : !document.isObject()                       ? QString("not a JSON object")
                                                                           : Malformed(document.object());
    if (!malformed.isEmpty()) {
        *error = path + " is not a version-service answer: " + malformed;
        return false;
    }
    *answer = document.object();
    return true;
}

bool WriteServiceAnswer(const QString &path, const QJsonObject &answer, QString *error)
{
    const QFileInfo info(path);
    QString why;
    // Reading accepts a directory that does not exist, so it may have to be made here, before it
    // can be opened.
    if (!QDir().mkpath(info.absolutePath())) {
        *error = "cannot make the directory " + info.absolutePath();
        return false;
    }
    const PinnedDir dir = PinnedDir::openRoot(info.absolutePath(), why);
    if (!dir.isValid() || !WriteOutputFile(dir, info.fileName(), QJsonDocument(answer).toJson(), why)) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}
