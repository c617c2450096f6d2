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
