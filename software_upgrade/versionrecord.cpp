/*
 * Reads, builds and changes the records of installed, forced and removable releases kept as JSON.
 * The builders make the JSON first and send it through the same parser that reads stored records,
 * so a value and the JSON it carries agree. Parsers keep the source object or entry, and changes
 * are put back into it, which preserves fields this code does not know.
 */
#include "versionrecord.h"

#include "queueentry.h"

namespace {

// One set of keys for writing and reading, so that what fromEntry() writes is read back by parse()
// under the same names.
constexpr ReleaseIdentity::Keys RecordKeys{nullptr, nullptr, true};

QList<VersionRecord> recordsIn(const QJsonArray &array, const char *key, QString &problem)
{
    QList<VersionRecord> records;
    records.reserve(array.size());
    for (int i = 0; i < array.size(); ++i) {
        const Parsed<VersionRecord> record = VersionRecord::parse(array.at(i));
        // The first faulty entry gives the problem, with its place; faulty entries are appended
        // too, so positions in the list match those in the array.
        if (problem.isEmpty() && !record.ok())
            problem = QString("%1[%2]: %3").arg(QLatin1String(key)).arg(i).arg(record.problem);
        records.append(record.view);
    }
    return records;
}

} // namespace

VersionRecord VersionRecord::fromEntry(const QueueEntry &entry)
{
    QJsonObject record{{"actions", entry.actions()}};
    entry.writeTo(record, RecordKeys);
    return parse(record).view;
}

VersionRecord VersionRecord::ofItem(int softwareId)
{
    // ofItem(7) is {"softwareId": 7}: without a "version", hasTextVersion() is false for it.
    return parse(QJsonObject{{"softwareId", softwareId}}).view;
}

Parsed<VersionRecord> VersionRecord::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    VersionRecord record;
    record.source = value;
    record.readIdentity(fields, RecordKeys);
    // Looked up in the raw JSON, because a missing version or a number such as 3 must stay
    // distinguishable from text.
    record.versionIsText = fields.object().value(QLatin1String("version")).isString();
    return {record, fields.problem()};
}

Parsed<InstalledReleases> InstalledReleases::parse(const QJsonObject &object)
{
    FieldReader fields(object);
    InstalledReleases installed;
    installed.source = object;
    QString problem;
    // Either list may be absent: it is then left empty and never asked for.
    if (fields.has("versions"))
        installed.versions = recordsIn(fields.array("versions"), "versions", problem);
    if (fields.has("currentversions"))
        installed.current = recordsIn(fields.array("currentversions"), "currentversions", problem);
    return {installed, fields.problem().isEmpty() ? problem : fields.problem()};
}

void InstalledReleases::setRecords(const QList<VersionRecord> &records)
{
    // The source keeps its old list until object() merges the new one in.
    versions = records;
    changed = true;
}

QJsonObject InstalledReleases::object() const
{
    // Unchanged records go back exactly as read, so no "versions" appears where there was none.
    // After setRecords() even an empty list is written.
    if (!changed)
        return source;
    QJsonArray array;
    for (const VersionRecord &record : versions)
        array.append(record.json());
    QJsonObject whole = source;
    whole.insert("versions", array);
    return whole;
}

ForcedItems ForcedItems::all()
{
    return parse(QJsonObject{{"isAll", true}}).view;
}

ForcedItems ForcedItems::of(const QJsonArray &softwareIds)
{
    return parse(QJsonObject{{"softwareId", softwareIds}}).view;
}

Parsed<ForcedItems> ForcedItems::parse(const QJsonObject &object)
{
    FieldReader fields(object);
    ForcedItems forced;
    forced.source = object;
    // Either field alone says which items: the other is missing.
    if (fields.has("isAll"))
        forced.everything = fields.boolean("isAll");
    if (fields.has("softwareId"))
        forced.ids = fields.array("softwareId");
    return {forced, fields.problem()};
}

bool ForcedItems::lists(int softwareId) const
{
    // Looks at the list alone and not at isAll(). An id stored as the text "7" converts to 0 and
    // so does not match 7.
    for (const QJsonValue &id : ids) {
        if (id.toInt() == softwareId)
            return true;
    }
    return false;
}

void ForcedItems::setSoftwareIds(const QJsonArray &softwareIds)
{
    // The list and the source change together, so that softwareIds() and object() agree.
    ids = softwareIds;
    source.insert("softwareId", softwareIds);
}

ReleaseRemoval ReleaseRemoval::ofRelease(int softwareId, const QString &version)
{
    return parse(QJsonObject{{"softwareId", softwareId}, {"version", version}}).view;
}

ReleaseRemoval ReleaseRemoval::ofItem(int softwareId, const QStringList &keep)
{
    return parse(QJsonObject{{"softwareId", softwareId}, {"keep", QJsonArray::fromStringList(keep)}}).view;
}

Parsed<ReleaseRemoval> ReleaseRemoval::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    ReleaseRemoval removal;
    removal.source = value;
    removal.id = fields.integer("softwareId");
    // The presence of "keep" decides, not its content: an empty list still means the whole item,
    // with nothing kept.
    removal.item = fields.has("keep");
    if (removal.item) {
        for (const QJsonValue &version : fields.array("keep"))
            removal.kept << version.toString();
    } else {
        removal.versionText = fields.text("version");
    }
    return {removal, fields.problem()};
}

UnrecordedRelease UnrecordedRelease::of(int softwareId, const QString &version)
{
    return parse(QJsonObject{{"softwareId", softwareId}, {"version", version}}).view;
}

Parsed<UnrecordedRelease> UnrecordedRelease::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    UnrecordedRelease release;
    release.source = value;
    release.id = fields.integer("softwareId");
    release.versionText = fields.text("version");
    return {release, fields.problem()};
}
