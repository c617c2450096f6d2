#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The manager's records are JSON objects kept by value: in replies, policies and the version
// file. Each kind has a view that names its fields and reads them once, where the JSON comes
// in; the JSON itself is kept as it came and given back as it is.

// A view, and what of its JSON was missing or of the wrong type. The view is there either way:
// a field that could not be read reads as the agent has always read it, 0, false or empty, so
// a record with a bad field is handled as before; the problem says what that field was.
template<typename View> struct Parsed
{
    View view;
    QString problem; // the first field missing or of the wrong type; empty when none was
    bool ok() const { return problem.isEmpty(); }
};

// Reads the fields of one object, noting the first that is missing or of the wrong type.
class FieldReader
{
public:
    explicit FieldReader(const QJsonValue &value);

    int integer(const char *key);
    QString text(const char *key);
    bool boolean(const char *key);
    QJsonArray array(const char *key);
    bool has(const char *key) const { return fields.contains(QLatin1String(key)); }
    // A field the caller finds unusable for a reason of its own.
    void note(const QString &problem);

    const QJsonObject &object() const { return fields; }
    const QString &problem() const { return first; }

private:
    QJsonValue field(const char *key, bool typeFits, const char *expected);

    QJsonObject fields;
    QString first;
};

// A release as one text: the item's id in decimal, "/", the version.
QString ReleaseKey(int softwareId, const QString &version);

// The fields that name a release and say what it is. The records of one release, from its
// offer to its version record, carry them under the same keys but for two: an offer names no
// product (its reply does, once for all), and the release version is "id" until the queue entry
// calls it "releaseVersionId". The view of each such record is one of these with fields of its
// own.
class ReleaseIdentity
{
public:
    // How a kind of record keeps the fields: the keys of the two whose names differ, nullptr
    // where it does not carry one.
    struct Keys
    {
        const char *productId;
        const char *releaseVersionId;
        // The client's records of releases in use may carry neither type nor tag.
        bool typeAndTagOptional;
    };

    int softwareId() const { return id; }
    const QString &version() const { return versionText; }
    const QString &versionType() const { return type; }
    // "force": the client must take it.
    bool isForced() const { return type == QLatin1String("force"); }
    const QString &softwareTag() const { return tag; }
    int productId() const { return product; }
    // The release version the installation report names.
    int releaseVersionId() const { return releaseId; }
    QString key() const { return ReleaseKey(id, versionText); }

    const ReleaseIdentity &identity() const { return *this; }
    // The same release, of `productId`.
    ReleaseIdentity ofProduct(int productId) const;
    // Puts the fields into `record` under the keys of its kind, over what it had there.
    void writeTo(QJsonObject &record, const Keys &keys) const;

protected:
    ReleaseIdentity() = default;
    // Reads the fields from a record of the kind `keys` describes.
    void readIdentity(FieldReader &fields, const Keys &keys);

private:
    int id = 0;
    QString versionText;
    QString type;
    QString tag;
    int product = 0;
    int releaseId = 0;
};
