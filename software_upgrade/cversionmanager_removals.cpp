// Removals. A replaced release is kept while its successor is fetched and removed once the
// successor is recorded: its records go in the save that records the successor, and its trees
// are listed in that same save (pendingRemovals/trees). A withdrawn release goes at once, but
// the same way: records dropped and tree listed in one save, then the tree removed. So a kill
// at any point leaves every tree either recorded or listed, and the next start or reply
// finishes the list. Version directories the agent makes for a fetch are listed too
// (pendingRemovals/unrecorded) until their release is recorded, or no longer asked for.

#include "cversionmanager.h"

#include "configmanager.h"
#include "deletedir.h"
#include "installlayout.h"
#include "pathrules.h"
#include "pinneddir.h"
#include "records.h"

#include <QDebug>
#include <QSet>
#include <QStorageInfo>

#include <limits>
#include <optional>

namespace {

QStringList recordedVersionsOf(const QList<VersionRecord> &versions, int softwareId)
{
    QStringList recorded;
    for (const VersionRecord &record : versions) {
        if (record.softwareId() == softwareId)
            recorded << record.version();
    }
    return recorded;
}

// Removes one listed tree; true when it is gone, or must stay because it is recorded again.
// A release recorded since it was listed is never removed, whatever the list says. Every
// tree is walked from a handle on the install directory, never by path.
bool removeListedTree(const QString &root, const ReleaseRemoval &removal, const QList<VersionRecord> &versions)
{
    const int softwareId = removal.softwareId();
    const QStringList recorded = recordedVersionsOf(versions, softwareId);

    if (!removal.wholeItem()) {
        const QString &version = removal.version();
        if (recorded.contains(version))
            return true;
        if (!IsSafeVersion(version)) {
            qDebug().noquote() << "not removing a directory for unusable version" << version;
            return true;
        }
        return RemoveTreeInside(root, InstallLayout::ReleaseDirs(softwareId, version));
    }

    // The item's releases but those to stay. Its staging directory holds unfinished files of
    // releases still wanted, which each reply prunes on its own; its other entries are the
    // client's.
    const QStringList keep = recorded + removal.keep();
    return RemoveItemReleasesInside(root, softwareId, keep);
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

// The installed-versions object as the settled records have it: without the held ones.
InstalledReleases CVersionManager::DecidedRecords() const
{
    InstalledReleases installed = InstalledReleases::parse(ConfigManager::GetsoftwareVersion()).view;
    if (heldRemovals.isEmpty())
        return installed;
    // The held releases as sets, looked up rather than walked for each of many records.
    QSet<int> wholeItems;
    QSet<QString> releases;
    for (const HeldRemoval &held : heldRemovals) {
        if (held.wholeItem)
            wholeItems.insert(held.softwareId);
        else
            releases.insert(ReleaseKey(held.softwareId, held.version));
    }
    QList<VersionRecord> versions;
    for (const VersionRecord &record : installed.records()) {
        if (!wholeItems.contains(record.softwareId()) && !releases.contains(record.key()))
            versions.append(record);
    }
    installed.setRecords(versions);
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
    InstalledReleases installed = InstalledReleases::parse(config.softwareVersion()).view;
    QList<VersionRecord> versions = installed.records();
    QJsonArray removals = config.releaseRemovals();
    for (const HeldRemoval &removal : held) {
        for (int i = 0; i < versions.size();) {
            const VersionRecord &record = versions.at(i);
            if (record.softwareId() == removal.softwareId
                && (removal.wholeItem || record.version() == removal.version))
                versions.removeAt(i);
            else
                ++i;
        }
        const QJsonValue entry = removal.wholeItem
                                     ? ReleaseRemoval::ofItem(removal.softwareId, removal.keep).json()
                                     : ReleaseRemoval::ofRelease(removal.softwareId, removal.version).json();
        if (!removals.contains(entry))
            removals.append(entry);
    }
    installed.setRecords(versions);
    config.setSoftwareVersion(installed.object());
    config.setReleaseRemovals(removals);
}

// A release withdrawn at once (`record`, or with `wholeItem` every record of its item): the
// records go and the tree is listed in one save, and only then is it removed. A kill at any
// point leaves the tree recorded or listed, never a record of a tree half gone.
void CVersionManager::WithdrawNow(const VersionRecord &record, bool wholeItem)
{
    const int softwareId = record.softwareId();
    const QString version = record.version();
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
        InstalledReleases installed = InstalledReleases::parse(config.softwareVersion()).view;
        QList<VersionRecord> versions = installed.records();
        for (int i = 0; i < versions.size(); ++i) {
            if (versions.at(i).json() == record.json()) {
                versions.removeAt(i);
                break;
            }
        }
        installed.setRecords(versions);
        config.setSoftwareVersion(installed.object());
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

namespace {

constexpr qint64 MaxBytes = std::numeric_limits<qint64>::max();

// Byte counts from a host may be anything: a sum of them stops at the largest count.
qint64 addBytes(qint64 a, qint64 b)
{
    return b > MaxBytes - a ? MaxBytes : a + b;
}

// The size a policy gives a file, in bytes; -1 when it gives none that is one.
qint64 policySize(const PolicyFile &file)
{
    const double bytes = file.size();
    if (!(bytes >= 0))
        return -1;
    return bytes >= 9.2233720368547758e18 ? MaxBytes : qint64(bytes);
}

// The bytes of `file` (`size` by its policy) that its release's directory will still receive:
// what its staging file lacks, or nothing to count when it is in place already.
std::optional<qint64> bytesToReceive(const PinnedDir &root, int softwareId, const QString &version,
                                     const PolicyFile &file, qint64 size)
{
    QString why;
    QStringList dirs = file.path().split('/');
    const QString name = dirs.takeLast();
    const QStringList releaseDirs = InstallLayout::ReleaseDirs(softwareId, version) + dirs;
    if (root.walk(releaseDirs, false, why).fileSize(name) == size)
        return std::nullopt;
    const QStringList stagingDirs = QStringList{QString::number(softwareId),
                                                QString::fromLatin1(InstallLayout::StagingDirName), version}
                                    + dirs;
    const qint64 staged = qBound(qint64(0), root.walk(stagingDirs, false, why).fileSize(name), size);
    return size - staged;
}

} // namespace

// What the files of the queue's releases will add to each volume: `least` with every file that
// an installed release may hold taken from there at no cost (where a copy may be a clone),
// `most` with every file not in place fetched whole, as it is once the releases it could be
// taken from are gone.
struct CVersionManager::VolumeNeed
{
    QString root;      // the volume, as the room probe names it
    qint64 available = -1;
    bool mayClone = false;
    qint64 least = 0;
    qint64 most = 0;
    QList<int> items; // whose releases land there

    // The entry of `room`'s volume in `volumes`, added when it has none yet.
    static VolumeNeed &of(QList<VolumeNeed> &volumes, const Room &room)
    {
        for (VolumeNeed &volume : volumes) {
            if (volume.root == room.root)
                return volume;
        }
        volumes.append(VolumeNeed{room.root, room.available, room.mayClone, 0, 0, {}});
        return volumes.last();
    }
    // The start of both log lines that say what was decided for the volume.
    QString figures() const { return QString("%1 bytes to fetch, %2 free in %3").arg(least).arg(available).arg(root); }
};

CVersionManager::Room CVersionManager::RoomIn(const QString &dir)
{
    const QStorageInfo volume(dir);
    if (!volume.isValid())
        return Room{};
    return Room{volume.rootPath(), volume.bytesAvailable(), LocalSources::mayCloneOn(dir)};
}

// Keeping a replaced release needs room for its successor beside it. Where the policies prove
// that the releases bound for a volume cannot fit there beside the ones they replace, but can
// once those are gone, the replaced releases go first. The policies prove it only when they
// are signed: a host's unsigned sizes may say anything, and never cost the client its working
// release. Where the room is short and the replaced releases cannot go, the update fails for
// lack of room at once, and they stay. Sizes are counted for each volume on its own, and only
// the bytes that volume will receive: files in place or staged already cost it less, and so do
// files an installed release may hold where a copy may be a clone. False when the cycle ended
// here.
bool CVersionManager::MakeRoomForReleases()
{
    if (heldRemovals.isEmpty())
        return true;
    for (const VolumeNeed &volume : VolumesNeeded()) {
        if (volume.least <= volume.available)
            continue;
        const QList<int> held = HeldItemsOn(volume);
        if (held.isEmpty())
            continue; // nothing to decide: the writes find out
        const qint64 freed = BytesFreedBy(held);
        // Signed sizes only, and only where the room the replaced releases leave is enough.
        if (!releaseKeys.required || volume.most > addBytes(volume.available, freed)) {
            FailForLackOfRoom(volume, freed);
            return false;
        }
        RemoveHeldFirst(held, volume);
    }
    return true;
}

// The volumes the queue's releases land on, each with what they will add to it. A volume
// whose room cannot be told is not counted.
QList<CVersionManager::VolumeNeed> CVersionManager::VolumesNeeded()
{
    QString why;
    const PinnedDir root = PinnedDir::openRoot(layout.root(), why);
    QList<VolumeNeed> volumes;
    for (const QueueEntry &entry : std::as_const(softwareQueue)) {
        const int softwareId = entry.softwareId();
        // The volume that will hold the item's releases, which may be mounted apart.
        const Room room = roomProbe(root.kindOf(QString::number(softwareId)) == PinnedDir::Directory
                                        ? layout.itemPath(softwareId)
                                        : layout.root());
        if (room.available < 0)
            continue;
        VolumeNeed &volume = VolumeNeed::of(volumes, room);
        if (!volume.items.contains(softwareId))
            volume.items.append(softwareId);
        CountFiles(volume, root, entry);
    }
    return volumes;
}

// Adds the bytes the files of `entry`'s release will bring to `volume`.
void CVersionManager::CountFiles(VolumeNeed &volume, const PinnedDir &root, const QueueEntry &entry)
{
    const int softwareId = entry.softwareId();
    for (int i = 0; i < entry.fileCount(); ++i) {
        const PolicyFile file = entry.file(i);
        const qint64 size = policySize(file);
        if (size < 0)
            continue; // unknown: counted as nothing, which removes nothing
        const std::optional<qint64> rest = bytesToReceive(root, softwareId, entry.version(), file, size);
        if (!rest)
            continue;
        volume.most = addBytes(volume.most, *rest);
        const FileIdentity identity{size, file.md5(), file.sha256()};
        // A copy that is no clone costs the volume as much as a download.
        if (!volume.mayClone || !localSources.mayHold(softwareId, file.path(), identity))
            volume.least = addBytes(volume.least, *rest);
    }
}

// The items bound for `volume` that have replaced releases held, in the order they were held.
QList<int> CVersionManager::HeldItemsOn(const VolumeNeed &volume) const
{
    QList<int> held;
    for (const HeldRemoval &removal : heldRemovals) {
        if (volume.items.contains(removal.softwareId) && !held.contains(removal.softwareId))
            held.append(removal.softwareId);
    }
    return held;
}

// What removing the held releases of `items` would free, in bytes.
qint64 CVersionManager::BytesFreedBy(const QList<int> &items)
{
    qint64 freed = 0;
    for (const HeldRemoval &removal : std::as_const(heldRemovals)) {
        if (!items.contains(removal.softwareId))
            continue;
        if (!removal.wholeItem) {
            freed = addBytes(freed, localSources.releaseBytes(removal.softwareId, removal.version));
            continue;
        }
        for (const QString &version : localSources.versionsOf(removal.softwareId)) {
            if (!removal.keep.contains(version))
                freed = addBytes(freed, localSources.releaseBytes(removal.softwareId, version));
        }
    }
    return freed;
}

// The room the replaced releases of `items` leave is what their successors need: they go
// before those are fetched, not after.
void CVersionManager::RemoveHeldFirst(const QList<int> &items, const VolumeNeed &volume)
{
    for (int softwareId : items) {
        qDebug().noquote()
            << volume.figures()
                   + QString(": removing what item %1 replaces before its new release is fetched").arg(softwareId);
        RemoveHeldNow(softwareId);
    }
}

// The update fails for lack of room, and the releases it replaces stay.
void CVersionManager::FailForLackOfRoom(const VolumeNeed &volume, qint64 freed)
{
    qDebug().noquote() << volume.figures()
                              + QString(": no room for the update beside the releases it replaces (%1 bytes), "
                                        "which stay; %2")
                                    .arg(freed)
                                    .arg(releaseKeys.required ? QString("the update does not fit without them either")
                                                              : QString("unsigned sizes remove nothing"));
    ConfigManager::SetUpdateStatus(UpdateStatus::DownloadError);
    softwareQueue.clear();
}

void CVersionManager::FinishReleaseRemovals()
{
    const QJsonArray removals = ConfigManager::GetReleaseRemovals();
    if (removals.isEmpty())
        return;
    const QList<VersionRecord> versions = InstalledReleases::parse(ConfigManager::GetsoftwareVersion()).view.records();
    QJsonArray done;
    for (const QJsonValue &removal : removals) {
        if (removeListedTree(layout.root(), ReleaseRemoval::parse(removal).view, versions))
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
        const QList<VersionRecord> versions = InstalledReleases::parse(config.softwareVersion()).view.records();
        QJsonArray kept;
        QJsonArray removals = config.releaseRemovals();
        for (const QJsonValue &value : config.unrecordedReleases()) {
            const UnrecordedRelease release = UnrecordedRelease::parse(value).view;
            const int softwareId = release.softwareId();
            const QString &version = release.version();
            // Recorded, the directory is a release's like any other.
            if (recordedVersionsOf(versions, softwareId).contains(version))
                continue;
            if (wanted.contains(release.key())) {
                kept.append(value.toObject());
                continue;
            }
            const QJsonValue removal = ReleaseRemoval::ofRelease(softwareId, version).json();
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
    const QString release = ReleaseKey(softwareId, version);
    if (claimedDirs.contains(release))
        return;
    claimedDirs.insert(release);
    if (!IsSafeVersion(version))
        return;
    QString why;
    const PinnedDir root = PinnedDir::openRoot(layout.root(), why);
    // The worker makes the item's directory for its staging directory anyway; a link there it
    // refuses, and so is nothing made here.
    const PinnedDir item = root.sub(QString::number(softwareId), true, why);
    if (!item.isValid() || item.kindOf(version) != PinnedDir::Missing)
        return;
    const QJsonValue entry = UnrecordedRelease::of(softwareId, version).json();
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
        QJsonArray releases = config.unrecordedReleases();
        if (!releases.contains(entry))
            releases.append(entry);
        config.setUnrecordedReleases(releases);
    });
    item.sub(version, true, why);
}
