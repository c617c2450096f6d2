#pragma once

#include "recordfield.h"

#include <QList>
#include <QStringList>

class QueueEntry;

// An installed release as the version file records it: an entry of "versions", or of the
// client's "currentversions" (the releases in use). It names no product and no release version.
class VersionRecord : public ReleaseIdentity
{
public:
    VersionRecord() = default;
    // The record of a release whose files are all in place.
    static VersionRecord fromEntry(const QueueEntry &entry);
    // Every record of an item at once, as its withdrawal names them.
    static VersionRecord ofItem(int softwareId);
    static Parsed<VersionRecord> parse(const QJsonValue &value);

    // A version that is no text names no release.
    bool hasTextVersion() const { return versionIsText; }

    const QJsonValue &json() const { return source; }

private:
    using ReleaseIdentity::productId;
    using ReleaseIdentity::releaseVersionId;

    QJsonValue source;
    bool versionIsText = false;
};

// The installed releases, the version file's "version" object: the agent's records
// ("versions") and the client's releases in use ("currentversions").
class InstalledReleases
{
public:
    static Parsed<InstalledReleases> parse(const QJsonObject &object);

    // Nothing at all is recorded: no object, not even an empty list.
    bool isEmpty() const { return source.isEmpty() && !changed; }
    const QList<VersionRecord> &records() const { return versions; }
    const QList<VersionRecord> &inUse() const { return current; }
    // The records from now on; the rest of the object stays as it is.
    void setRecords(const QList<VersionRecord> &records);

    QJsonObject object() const;

private:
    QJsonObject source;
    QList<VersionRecord> versions;
    QList<VersionRecord> current;
    bool changed = false;
};

// The items the client must take ("needforceVersion"): every one, or those listed.
class ForcedItems
{
public:
    static ForcedItems all();
    static ForcedItems of(const QJsonArray &softwareIds);
    static Parsed<ForcedItems> parse(const QJsonObject &object);

    bool isAll() const { return everything; }
    // The items listed ("softwareId"), as stored.
    const QJsonArray &softwareIds() const { return ids; }
    bool lists(int softwareId) const;
    // The list from now on; the rest of the object stays as it is.
    void setSoftwareIds(const QJsonArray &softwareIds);

    const QJsonObject &object() const { return source; }

private:
    QJsonObject source;
    bool everything = false;
    QJsonArray ids;
};

// A tree listed for removal (pendingRemovals/trees): one release, or an item's releases but
// those it keeps.
class ReleaseRemoval
{
public:
    static ReleaseRemoval ofRelease(int softwareId, const QString &version);
    static ReleaseRemoval ofItem(int softwareId, const QStringList &keep);
    static Parsed<ReleaseRemoval> parse(const QJsonValue &value);

    int softwareId() const { return id; }
    // The item's releases but those in keep(), rather than version().
    bool wholeItem() const { return item; }
    const QString &version() const { return versionText; }
    const QStringList &keep() const { return kept; }

    const QJsonValue &json() const { return source; }

private:
    QJsonValue source;
    int id = 0;
    bool item = false;
    QString versionText;
    QStringList kept;
};

// A version directory the agent made for a release it has not recorded yet
// (pendingRemovals/unrecorded).
class UnrecordedRelease
{
public:
    static UnrecordedRelease of(int softwareId, const QString &version);
    static Parsed<UnrecordedRelease> parse(const QJsonValue &value);

    int softwareId() const { return id; }
    const QString &version() const { return versionText; }
    QString key() const { return ReleaseKey(id, versionText); }

    const QJsonValue &json() const { return source; }

private:
    QJsonValue source;
    int id = 0;
    QString versionText;
};
