/*
 * Turns a fetched policy into a queue entry and gives the entry back as JSON. fromPolicy writes
 * the release's fields into the policy object, and parse reads them out again. parse also moves a
 * "files" list out of that object, so that taking, moving and renaming files change one array,
 * which object() puts back.
 */
#include "queueentry.h"

#include "pendingrelease.h"

namespace {

constexpr ReleaseIdentity::Keys EntryKeys{"productId", "releaseVersionId", false};

} // namespace

Parsed<PolicyFile> PolicyFile::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    PolicyFile file;
    file.source = fields.object();
    file.filePath = fields.text("path");
    file.md5Hex = fields.text("md5");
    // Digests and sizes beyond the md5 are the policy's to give.
    file.sha256Hex = file.source.value(QLatin1String("sha256")).toString();
    file.bytes = file.source.value(QLatin1String("size")).toDouble(-1);
    // A missing size is no problem, but null or text is noted; all of these leave bytes at -1.
    if (fields.has("size") && !file.source.value(QLatin1String("size")).isDouble())
        fields.note("size is not a number");
    return {file, fields.problem()};
}

QueueEntry QueueEntry::fromPolicy(QJsonObject policy, const PendingRelease &release)
{
    const QString &url = release.policyAddress();
    // "a/b/policy.json" gives "a/b/"; without a '/' the index is -1 and the base is empty.
    policy.insert("url", url.left(url.lastIndexOf('/') + 1));
    release.writeTo(policy, EntryKeys);
    return parse(policy).view;
}

Parsed<QueueEntry> QueueEntry::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    QueueEntry entry;
    entry.base = fields.text("url");
    entry.readIdentity(fields, EntryKeys);
    entry.source = fields.object();
    // A release without a list of files has none to fetch: its "files" stays as it came.
    const QJsonValue files = entry.source.value(QLatin1String("files"));
    if (files.isArray()) {
        entry.listed = true;
        entry.files = entry.source.take(QLatin1String("files")).toArray();
    } else if (!files.isUndefined()) {
        fields.note("files is not a list");
    }
    return {entry, fields.problem()};
}

int QueueEntry::indexOf(const QString &path) const
{
    for (int i = 0; i < files.size(); ++i) {
        if (files.at(i).toObject().value(QLatin1String("path")).toString() == path)
            return i;
    }
    return -1;
}

QJsonObject QueueEntry::takeFile(int i)
{
    // Files behind i move down by one, so an index found earlier may no longer fit.
    return files.takeAt(i).toObject();
}

void QueueEntry::moveFileToFront(int i)
{
    const QJsonValue file = files.takeAt(i);
    files.prepend(file);
}

void QueueEntry::setFilePath(int i, const QString &path)
{
    // at() gives a copy, so the changed object has to be put back.
    QJsonObject file = files.at(i).toObject();
    file.insert("path", path);
    files.replace(i, file);
}

QJsonObject QueueEntry::object() const
{
    // Here source still has "files" as it came, or lacks it; inserting would add an empty list.
    if (!listed)
        return source;
    QJsonObject whole = source;
    whole.insert("files", files);
    return whole;
}
