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

#include <QDebug>
#include <QDir>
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
// A release recorded since it was listed is never removed, whatever the list says.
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

    QStringList keep = recorded;
    for (const QJsonValue &value : removal.value("keep").toArray())
        keep << value.toString();
    const QString itemPath = InstallLayout::ItemPath(softwareId);
    const QFileInfo itemInfo(itemPath);
    // Everything of the item goes when none of it is to stay, and so does a link in its
    // place (as a link).
    if (keep.isEmpty() || itemInfo.isSymLink() || !itemInfo.isDir())
        return RemoveTreeInside(InstallLayout::Root(), InstallLayout::ItemDirs(softwareId));

    bool gone = true;
    const QFileInfoList entries =
        QDir(itemPath).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // The item's staging directory holds unfinished files of releases still wanted; each
        // reply prunes it on its own.
        if (keep.contains(entry.fileName()) || entry.fileName() == StagedTarget::StagingDirName)
            continue;
        if (entry.isDir() && !entry.isSymLink())
            gone = RemoveTreeInside(InstallLayout::Root(), InstallLayout::ReleaseDirs(softwareId, entry.fileName()))
                   && gone;
        else
            gone = QFile::remove(entry.filePath()) && gone;
    }
    // Nothing of the successors on disk (a release without files): the item goes as a whole.
    if (QDir(itemPath).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        RemoveTreeInside(InstallLayout::Root(), InstallLayout::ItemDirs(softwareId));
    return gone;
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

// Ends the hold on an item's replaced releases: drops their records from `versions` and
// gives the entries that list their trees for removal.
QJsonArray CVersionManager::TakeHeldRemovals(int softwareId, QJsonArray &versions)
{
    QJsonArray removals;
    for (int i = 0; i < heldRemovals.size();) {
        const HeldRemoval held = heldRemovals.at(i);
        if (held.softwareId != softwareId) {
            ++i;
            continue;
        }
        heldRemovals.removeAt(i);
        if (held.wholeItem)
            removals.append(QJsonObject{{"softwareId", softwareId}, {"keep", QJsonArray::fromStringList(held.keep)}});
        else
            removals.append(QJsonObject{{"softwareId", softwareId}, {"version", held.version}});
        for (int j = 0; j < versions.size();) {
            const QJsonObject record = versions.at(j).toObject();
            if (record.value("softwareId").toInt() == softwareId
                && (held.wholeItem || record.value("version").toString() == held.version))
                versions.removeAt(j);
            else
                ++j;
        }
    }
    return removals;
}

// The replaced releases of an item go now, before their successor is fetched.
void CVersionManager::RemoveHeldNow(int softwareId)
{
    QJsonObject installed = ConfigManager::GetsoftwareVersion();
    QJsonArray versions = installed.value("versions").toArray();
    QJsonArray removals = ConfigManager::GetReleaseRemovals();
    for (const QJsonValue &removal : TakeHeldRemovals(softwareId, versions))
        removals.append(removal);
    installed.insert("versions", versions);
    ConfigManager::SetsoftwareVersionAndReleaseRemovals(installed, removals);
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
    QJsonArray left;
    for (const QJsonValue &removal : removals) {
        if (!removeListedTree(removal.toObject(), versions))
            left.append(removal);
    }
    if (left != removals)
        ConfigManager::SetReleaseRemovals(left);
}
