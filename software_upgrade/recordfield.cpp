/*
 * Reads typed fields out of JSON records and carries a release's identity from one kind of record
 * to another. Each read gives a usable value even when the field is bad, and the reader keeps the
 * problem beside it. readIdentity and writeTo are the two directions of one mapping, with Keys
 * naming the fields that differ.
 */
#include "recordfield.h"

FieldReader::FieldReader(const QJsonValue &value) : fields(value.toObject())
{
    // Noted before any field is read: the object is empty then, and each later "is missing" must
    // not hide the cause.
    if (!value.isObject())
        note("not an object");
}

void FieldReader::note(const QString &problem)
{
    // Only the first problem stays, so the order of the reads decides which one is reported.
    if (first.isEmpty())
        first = problem;
}

QJsonValue FieldReader::field(const char *key, bool typeFits, const char *expected)
{
    if (!has(key))
        note(QString("%1 is missing").arg(QLatin1String(key)));
    else if (!typeFits)
        note(QString("%1 is not %2").arg(QLatin1String(key), QLatin1String(expected)));
    return fields.value(QLatin1String(key));
}

int FieldReader::integer(const char *key)
{
    const QJsonValue value = fields.value(QLatin1String(key));
    // toInt() falls back to its default for a fraction, a number out of range or no number:
    // a whole number is one on which both defaults agree.
    const int number = value.toInt();
    // 2.5 gives 0 and 1, so it is noted and reads as 0; a real 0 gives 0 twice and passes.
    field(key, value.isDouble() && value.toInt(1) == number, "a whole number");
    return number;
}

QString FieldReader::text(const char *key)
{
    const QJsonValue value = fields.value(QLatin1String(key));
    field(key, value.isString(), "text");
    return value.toString();
}

bool FieldReader::boolean(const char *key)
{
    const QJsonValue value = fields.value(QLatin1String(key));
    field(key, value.isBool(), "true or false");
    return value.toBool();
}

QJsonArray FieldReader::array(const char *key)
{
    const QJsonValue value = fields.value(QLatin1String(key));
    field(key, value.isArray(), "a list");
    return value.toArray();
}

QString ReleaseKey(int softwareId, const QString &version)
{
    // The decimal id has no '/', so the first one ends it whatever the version contains: 12 and
    // "1.4" give "12/1.4".
    return QString::number(softwareId) + '/' + version;
}

ReleaseIdentity ReleaseIdentity::ofProduct(int productId) const
{
    ReleaseIdentity release = *this;
    release.product = productId;
    return release;
}

void ReleaseIdentity::writeTo(QJsonObject &record, const Keys &keys) const
{
    record.insert("version", versionText);
    record.insert("versionType", type);
    // Under a nullptr key nothing is written, and what the record had stays.
    if (keys.productId)
        record.insert(QLatin1String(keys.productId), product);
    if (keys.releaseVersionId)
        record.insert(QLatin1String(keys.releaseVersionId), releaseId);
    record.insert("softwareId", id);
    record.insert("softwareTag", tag);
}

void ReleaseIdentity::readIdentity(FieldReader &fields, const Keys &keys)
{
    const auto typeOrTag = [&](const char *key) {
        // The optional case goes past text(), so a missing or mistyped field reads as empty
        // without being noted.
        return keys.typeAndTagOptional ? fields.object().value(QLatin1String(key)).toString() : fields.text(key);
    };
    versionText = fields.text("version");
    type = typeOrTag("versionType");
    if (keys.productId)
        product = fields.integer(keys.productId);
    if (keys.releaseVersionId)
        releaseId = fields.integer(keys.releaseVersionId);
    id = fields.integer("softwareId");
    tag = typeOrTag("softwareTag");
}
