// Replaced releases: kept while their successors are fetched, removed once a successor is
// recorded. The records go in the save that records the successor, and the trees are listed
// in that same save (pendingRemovals/trees), so a kill at any point leaves every tree either
// recorded or listed, and the next start or reply finishes the list.

#include "cversionmanager.h"

#include "configmanager.h"
#include "deletedir.h"
#include "download/stagedtarget.h"
#include "installlayout.h"
#include "pathrules.h"

#include "pinneddir.h"

#include <QDebug>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>


namespace {

QStringList recordedVersionsOf(const QJsonArray &versions, int softwareId)
{
    QStringList recorded;
    for (const QJsonValue &value : versions) {
        const QJsonObject record = value.toObject();
        if (record.value("softwareId").toInt() == softwareId)
            recorded << record.value("version").toString();
    }
    return recorded;
}

// Removes one listed tree; true when it is gone, or must stay because it is recorded again.
// A release recorded since it was listed is never removed, whatever the list says. Every
// tree is walked from a handle on the install directory, never by path.
bool removeListedTree(const QJsonObject &removal, const QJsonArray &versions)
{
    const int softwareId = removal.value("softwareId").toInt();
    const QStringList recorded = recordedVersionsOf(versions, softwareId);

    if (!removal.contains("keep")) {
        const QString version = removal.value("version").toString();
        if (recorded.contains(version))
            return true;
        if (!IsSafeVersion(version)) {
            qDebug().noquote() << "not removing a directory for unusable version" << version;
            return true;
        }
        return RemoveTreeInside(InstallLayout::Root(), InstallLayout::ReleaseDirs(softwareId, version));
    }

    // The item's releases but those to stay. Its staging directory holds unfinished files of
    // releases still wanted, which each reply prunes on its own; its other entries are the
    // client's.
    QStringList keep = recorded;
    for (const QJsonValue &value : removal.value("keep").toArray())
        keep << value.toString();
    return RemoveItemReleasesInside(InstallLayout::Root(), softwareId, keep);
}

void removeFirstEqual(QJsonArray &list, const QJsonValue &value)
{
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i) == value) {
            list.removeAt(i);
            return;
        }
    }
}

} // namespace

bool CVersionManager::IsHeld(const QJsonObject &record) const
{
    const int softwareId = record.value("softwareId").toInt();
    for (const HeldRemoval &held : heldRemovals) {
        if (held.softwareId == softwareId
            && (held.wholeItem || held.version == record.value("version").toString()))
            return true;
    }
    return false;
}

// The installed-versions object as the settled records have it: without the held ones.
QJsonObject CVersionManager::DecidedRecords() const
{
    QJsonObject installed = ConfigManager::GetsoftwareVersion();
    if (heldRemovals.isEmpty())
        return installed;
    QJsonArray versions = installed.value("versions").toArray();
    for (int i = 0; i < versions.size();) {
        if (IsHeld(versions.at(i).toObject()))
            versions.removeAt(i);
        else
            ++i;
    }
    installed.insert("versions", versions);
    return installed;
}

// Ends the hold on an item's replaced releases: they leave heldRemovals and are returned.
QList<CVersionManager::HeldRemoval> CVersionManager::TakeHeldRemovals(int softwareId)
{
    QList<HeldRemoval> taken;
    for (int i = 0; i < heldRemovals.size();) {
        if (heldRemovals.at(i).softwareId == softwareId)
            taken.append(heldRemovals.takeAt(i));
        else
            ++i;
    }
    return taken;
}

// In one change of the version file: the records of `held` go, and their trees are listed.
void CVersionManager::DropAndListHeld(VersionConfigEdit &config, const QList<HeldRemoval> &held)
{
    if (held.isEmpty())
        return;
    QJsonObject installed = config.softwareVersion();
    QJsonArray versions = installed.value("versions").toArray();
    QJsonArray removals = config.releaseRemovals();
    for (const HeldRemoval &removal : held) {
        for (int i = 0; i < versions.size();) {
            const QJsonObject record = versions.at(i).toObject();
            if (record.value("softwareId").toInt() == removal.softwareId
                && (removal.wholeItem || record.value("version").toString() == removal.version))
                versions.removeAt(i);
            else
                ++i;
        }
        if (removal.wholeItem)
            removals.append(QJsonObject{{"softwareId", removal.softwareId},
                                        {"keep", QJsonArray::fromStringList(removal.keep)}});
        else
            removals.append(QJsonObject{{"softwareId", removal.softwareId}, {"version", removal.version}});
    }
    installed.insert("versions", versions);
    config.setSoftwareVersion(installed);
    config.setReleaseRemovals(removals);
}

// A release withdrawn at once (`record`, or with `wholeItem` every record of its item): the
// records go and the tree is listed in one save, and only then is it removed. A kill at any
// point leaves the tree recorded or listed, never a record of a tree half gone.
void CVersionManager::WithdrawNow(const QJsonObject &record, bool wholeItem)
{
    const int softwareId = record.value("softwareId").toInt();
    const QString version = record.value("version").toString();
    HeldRemoval removal{softwareId, wholeItem, version, QStringList()};
    // A record whose version names no directory of ours goes from the records alone.
    const bool listed = wholeItem || IsSafeVersion(version);
    if (!listed)
        qDebug().noquote() << "not removing a directory for unusable version" << version;
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
        if (listed) {
            DropAndListHeld(config, {removal});
            return;
        }
        QJsonObject installed = config.softwareVersion();
        QJsonArray versions = installed.value("versions").toArray();
        removeFirstEqual(versions, record);
        installed.insert("versions", versions);
        config.setSoftwareVersion(installed);
    });
    if (listed)
        FinishReleaseRemovals();
}

// The replaced releases of an item go now, before their successor is fetched.
void CVersionManager::RemoveHeldNow(int softwareId)
{
    const QList<HeldRemoval> held = TakeHeldRemovals(softwareId);
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) { DropAndListHeld(config, held); });
    FinishReleaseRemovals();
}

// Keeping a replaced release needs room for its successor beside it. Where the policies give
// the size of every file of an item's successor, and all that is to be fetched does not fit
// in the space left, the replaced release goes first instead. Without sizes it stays.
void CVersionManager::MakeRoomForReleases()
{
    if (heldRemovals.isEmpty())
        return;
    qint64 needed = 0;
    QSet<int> sizeUnknown;
    QList<int> items;
    for (const QJsonObject &entry : softwareQueue) {
        const int softwareId = entry.value("softwareId").toInt();
        if (!items.contains(softwareId))
            items << softwareId;
        for (const QJsonValue &file : entry.value("files").toArray()) {
            const QJsonValue size = file.toObject().value("size");
            if (!size.isDouble() || size.toDouble() < 0)
                sizeUnknown.insert(softwareId);
            else
                needed += static_cast<qint64>(size.toDouble());
        }
    }

    for (int softwareId : items) {
        bool held = false;
        for (const HeldRemoval &removal : heldRemovals)
            held = held || removal.softwareId == softwareId;
        if (!held || sizeUnknown.contains(softwareId))
            continue;
        // The volume that holds the item's releases, which may be mounted apart.
        const QString itemDir = InstallLayout::ItemPath(softwareId);
        const QStorageInfo volume(QFileInfo(itemDir).isDir() ? itemDir : InstallLayout::Root());
        const qint64 available = volume.bytesAvailable();
        if (!volume.isValid() || available < 0 || needed <= available)
            continue;
        qDebug().noquote() << QString("%1 bytes to fetch, %2 free in %3: removing what item %4 replaces "
                                      "before its new release is fetched")
                                  .arg(needed)
                                  .arg(available)
                                  .arg(volume.rootPath())
                                  .arg(softwareId);
        RemoveHeldNow(softwareId);
    }
}

void CVersionManager::FinishReleaseRemovals()
{
    const QJsonArray removals = ConfigManager::GetReleaseRemovals();
    if (removals.isEmpty())
        return;
    const QJsonArray versions = ConfigManager::GetsoftwareVersion().value("versions").toArray();
    QJsonArray done;
    for (const QJsonValue &removal : removals) {
        if (removeListedTree(removal.toObject(), versions))
            done.append(removal);
    }
    if (done.isEmpty())
        return;
    // The list as it is now, without what is done: the trees took their time.
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
        QJsonArray left = config.releaseRemovals();
        for (const QJsonValue &removal : done)
            removeFirstEqual(left, removal);
        config.setReleaseRemovals(left);
    });
}

// Version directories the agent made for releases that it did not record and that the reply
// no longer asks for (`wanted`, "<softwareId>/<version>"): what a failed release left there is
// of no use to anyone. They are listed for removal in the save that forgets them.
void CVersionManager::ReleaseUnwantedDirs(const QSet<QString> &wanted)
{
    if (ConfigManager::GetUnrecordedReleases().isEmpty())
        return;
    bool listed = false;
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
        const QJsonArray versions = config.softwareVersion().value("versions").toArray();
        QJsonArray kept;
        QJsonArray removals = config.releaseRemovals();
        for (const QJsonValue &value : config.unrecordedReleases()) {
            const QJsonObject release = value.toObject();
            const int softwareId = release.value("softwareId").toInt();
            const QString version = release.value("version").toString();
            // Recorded, the directory is a release's like any other.
            if (recordedVersionsOf(versions, softwareId).contains(version))
                continue;
            if (wanted.contains(QString::number(softwareId) + '/' + version)) {
                kept.append(release);
                continue;
            }
            const QJsonObject removal{{"softwareId", softwareId}, {"version", version}};
            if (!removals.contains(removal))
                removals.append(removal);
            listed = true;
        }
        config.setUnrecordedReleases(kept);
        config.setReleaseRemovals(removals);
    });
    if (listed)
        FinishReleaseRemovals();
}

// Before the first file of a release arrives in its version directory: a directory that is
// not there yet is listed as the agent's (unrecorded) and only then made, so a kill at any
// point leaves nothing of the agent's in it unlisted. A directory that is there already is
// the agent's from an earlier attempt (listed then), or not the agent's to claim.
void CVersionManager::ClaimReleaseDir(int softwareId, const QString &version)
{
    const QString release = QString::number(softwareId) + '/' + version;
    if (claimedDirs.contains(release))
        return;
    claimedDirs.insert(release);
    if (!IsSafeVersion(version))
        return;
    QString why;
    const PinnedDir root = PinnedDir::openRoot(InstallLayout::Root(), why);
    // The worker makes the item's directory for its staging directory anyway; a link there it
    // refuses, and so is nothing made here.
    const PinnedDir item = root.sub(QString::number(softwareId), true, why);
    if (!item.isValid() || item.kindOf(version) != PinnedDir::Missing)
        return;
    const QJsonObject entry{{"softwareId", softwareId}, {"version", version}};
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
        QJsonArray releases = config.unrecordedReleases();
        if (!releases.contains(entry))
            releases.append(entry);
        config.setUnrecordedReleases(releases);
    });
    item.sub(version, true, why);
}
