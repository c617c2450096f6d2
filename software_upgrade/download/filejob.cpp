/*
 * Turns a download job from JSON into a FileJob and back, and reads the patch lists that jobs and
 * policies carry. Reading is lenient: a field that is missing or of the wrong type takes a neutral
 * value (empty text, -1 for a byte count, 0, false), and problems are appended as text to a list
 * the caller may leave null. Parsing goes through the same small readers for the job and its
 * patches, and toJson() leaves out optional values that are not known, so that parse() reads them
 * back as not known. The setters build a job in code and return it, so calls can be chained.
 */
#include "filejob.h"

#include "records.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {

// The keys of a patch in a job's "patches", as the policy gives them.
constexpr char PatchUrl[] = "url";
// A policy's patch names where it lies below the policy's base address instead.
constexpr char PolicyPatchPath[] = "path";
// The same key, "size", serves the patch and its source without a clash, because the source's
// values lie in a nested object of their own.
constexpr char PatchSize[] = "size";
constexpr char PatchSha256[] = "sha256";
constexpr char PatchSource[] = "source";
constexpr char SourceSize[] = "size";
constexpr char SourceMd5[] = "md5";
constexpr char SourceSha256[] = "sha256";

// Reads the key of `json` as a string, saying so when it is there but is none.
QString stringAt(const QJsonObject &json, const QString &where, const char *key, QStringList *problems)
{
    const QJsonValue value = json.value(QLatin1String(key));
    // An absent key is no problem here; parse() itself reports the keys a job cannot do without.
    if (!value.isUndefined() && !value.isString() && problems)
        *problems << QString("\"%1%2\" is not a string").arg(where, QLatin1String(key));
    return value.toString();
}

// Gives -1 both for an absent key and for a value that is no byte count, but reports only the
// second.
qint64 bytesAt(const QJsonObject &json, const QString &where, const char *key, QStringList *problems)
{
    const QJsonValue value = json.value(QLatin1String(key));
    const qint64 bytes = FileJob::byteCount(value);
    if (!value.isUndefined() && bytes < 0 && problems)
        *problems << QString("\"%1%2\" is not a whole number of bytes").arg(where, QLatin1String(key));
    return bytes;
}

// A value that is no object is read as an empty one: the result has no address, empty digests and
// sizes of -1. `index` serves only the wording of the problems.
FilePatch patchOf(const QJsonValue &value, int index, QStringList *problems)
{
    const QString where = QString("%1[%2].").arg(QLatin1String(JobKey::Patches)).arg(index);
    if (!value.isObject() && problems)
        *problems << QString("\"%1[%2]\" is not an object").arg(QLatin1String(JobKey::Patches)).arg(index);
    const QJsonObject entry = value.toObject();
    const QJsonObject source = entry.value(QLatin1String(PatchSource)).toObject();
    const QString sourceWhere = where + PatchSource + ".";
    FilePatch patch;
    patch.address = stringAt(entry, where, PatchUrl, problems);
    // The MD5 stays empty, which asks nothing: a patch is known by its size and SHA-256 alone.
    patch.patch = FileIdentity{bytesAt(entry, where, PatchSize, problems), QString(),
                               stringAt(entry, where, PatchSha256, problems)};
    patch.source = FileIdentity{bytesAt(source, sourceWhere, SourceSize, problems),
                                stringAt(source, sourceWhere, SourceMd5, problems),
                                stringAt(source, sourceWhere, SourceSha256, problems)};
    return patch;
}

} // namespace

qint64 FileJob::byteCount(const QJsonValue &value)
{
    // The default of -1 makes anything that is not a number fail the range check.
    return byteCount(value.toDouble(-1));
}

qint64 FileJob::byteCount(double bytes)
{
    // JSON numbers are doubles, which hold every whole number exactly only up to 2^53, the bound
    // here. The range is tested before the cast, since converting a double that qint64 cannot hold
    // is undefined. So 1536.0 gives 1536, while 1.5 (cast to 1, not equal), -3 and NaN give -1.
    return bytes >= 0 && bytes <= 9007199254740992.0 && bytes == qint64(bytes) ? qint64(bytes) : -1;
}

QVector<FilePatch> FileJob::policyPatches(const QJsonArray &list,
                                          const std::function<QString(const QString &path)> &addressOf)
{
    QVector<FilePatch> patches;
    for (const QJsonValue &value : list) {
        const QString address = addressOf(value.toObject().value(QLatin1String(PolicyPatchPath)).toString());
        // An entry that `addressOf` gives no address for is left out, so positions in the result
        // may differ from those in the policy's list.
        if (address.isEmpty())
            continue;
        FilePatch patch = patchOf(value, patches.size(), nullptr);
        // Replaces whatever patchOf() read under "url" with the address worked out from the
        // policy's path.
        patch.address = address;
        patches.append(patch);
    }
    return patches;
}

QVector<FilePatch> FileJob::parsePatches(const QJsonArray &list, QStringList *problems)
{
    QVector<FilePatch> patches;
    patches.reserve(list.size());
    // Malformed entries are kept too, so each patch has the index that its problems name.
    for (int i = 0; i < list.size(); ++i)
        patches.append(patchOf(list.at(i), i, problems));
    return patches;
}

FileJob FileJob::parse(const QJsonObject &json, QStringList *problems)
{
    FileJob job;
    for (const char *key : {JobKey::Path, JobKey::Url}) {
        if (!json.contains(QLatin1String(key)) && problems)
            *problems << QString("\"%1\" is missing").arg(QLatin1String(key));
    }
    job.targetPath = stringAt(json, QString(), JobKey::Path, problems);
    job.address = stringAt(json, QString(), JobKey::Url, problems);
    job.want = FileIdentity{bytesAt(json, QString(), JobKey::Size, problems),
                            stringAt(json, QString(), JobKey::Md5, problems),
                            stringAt(json, QString(), JobKey::Sha256, problems)};
    job.sizeBound = bytesAt(json, QString(), JobKey::MaxSize, problems);

    const QJsonValue patches = json.value(QLatin1String(JobKey::Patches));
    // Remembers that a list was there even when it is empty, so toJson() can tell an empty list
    // from none.
    job.patchesGiven = patches.isArray();
    if (!patches.isUndefined() && !patches.isArray() && problems)
        *problems << QString("\"%1\" is not a list").arg(QLatin1String(JobKey::Patches));
    job.patchList = parsePatches(patches.toArray(), problems);

    const QJsonValue id = json.value(QLatin1String(JobKey::SoftwareId));
    // Presence counts, not type: an id given as text is reported, becomes 0, and is still written
    // back by toJson().
    job.softwareIdGiven = !id.isUndefined();
    if (job.softwareIdGiven && !id.isDouble() && problems)
        *problems << QString("\"%1\" is not a number").arg(QLatin1String(JobKey::SoftwareId));
    job.id = id.toInt();
    job.releaseVersion = stringAt(json, QString(), JobKey::Version, problems);
    job.releaseFile = stringAt(json, QString(), JobKey::File, problems);

    const QJsonValue keep = json.value(QLatin1String(JobKey::KeepStaged));
    if (!keep.isUndefined() && !keep.isBool() && problems)
        *problems << QString("\"%1\" is not true or false").arg(QLatin1String(JobKey::KeepStaged));
    job.staysStaged = keep.toBool();
    return job;
}

QJsonObject FileJob::toJson() const
{
    QJsonObject json{{JobKey::Path, targetPath}, {JobKey::Url, address}, {JobKey::Md5, want.md5}};
    if (!want.sha256.isEmpty())
        json.insert(JobKey::Sha256, want.sha256);
    // A size of 0 is a known size and is written; only -1 is left out.
    if (want.size >= 0)
        json.insert(JobKey::Size, want.size);
    if (sizeBound >= 0)
        json.insert(JobKey::MaxSize, sizeBound);
    if (patchesGiven) {
        QJsonArray list;
        for (const FilePatch &patch : patchList) {
            QJsonObject entry{{PatchUrl, patch.address}, {PatchSha256, patch.patch.sha256}};
            if (patch.patch.size >= 0)
                entry.insert(PatchSize, patch.patch.size);
            QJsonObject source{{SourceMd5, patch.source.md5}, {SourceSha256, patch.source.sha256}};
            if (patch.source.size >= 0)
                source.insert(SourceSize, patch.source.size);
            entry.insert(PatchSource, source);
            list.append(entry);
        }
        json.insert(JobKey::Patches, list);
    }
    // The version and file name are written only along with an id, as the three together name a
    // file of a release.
    if (softwareIdGiven) {
        json.insert(JobKey::SoftwareId, id);
        json.insert(JobKey::Version, releaseVersion);
        json.insert(JobKey::File, releaseFile);
    }
    if (staysStaged)
        json.insert(JobKey::KeepStaged, true);
    return json;
}

FileJob &FileJob::setPath(const QString &path)
{
    targetPath = path;
    return *this;
}

FileJob &FileJob::setFileAddress(const QString &url)
{
    address = url;
    return *this;
}

FileJob &FileJob::setMd5(const QString &md5)
{
    want.md5 = md5;
    return *this;
}

FileJob &FileJob::setSha256(const QString &sha256)
{
    want.sha256 = sha256;
    return *this;
}

FileJob &FileJob::setSize(qint64 bytes)
{
    // Every negative size becomes -1, the one value that stands for not known.
    want.size = bytes < 0 ? -1 : bytes;
    return *this;
}

FileJob &FileJob::setMaxSize(qint64 bytes)
{
    sizeBound = bytes < 0 ? -1 : bytes;
    return *this;
}

FileJob &FileJob::setPatches(const QVector<FilePatch> &patches)
{
    patchList = patches;
    // Set even for an empty vector, which toJson() then writes as an empty list.
    patchesGiven = true;
    return *this;
}

FileJob &FileJob::setRelease(int softwareId, const QString &version, const QString &file)
{
    // The flag, not the id's value, decides whether the release is written, so an id of 0 is kept.
    softwareIdGiven = true;
    id = softwareId;
    releaseVersion = version;
    releaseFile = file;
    return *this;
}

FileJob &FileJob::setKeepStaged(bool keep)
{
    staysStaged = keep;
    return *this;
}
