// Reply handling: settles forced and withdrawn releases against the installed records and
// lists every offered release that is not installed yet.

#include "cversionmanager.h"

#include "configmanager.h"
#include "download/downloadhttp.h"
#include "download/stagedtarget.h"
#include "installlayout.h"
#include "logtext.h"
#include "parentchannel.h"
#include "pathrules.h"
#include "pendingrelease.h"
#include "records.h"
#include "releaseoffer.h"
#include "requestdefaults.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <optional>
#include <utility>

namespace {

// Enough of a reply to see what the service said; a reply of many MiB is not a log line.
constexpr int ReplyLogChars = 4096;

bool isHttps(const QString &address)
{
    return QUrl(address).scheme() == "https";
}

// The releases of `releases` (offers, records or pending releases), each as its key. A reply
// may offer tens of thousands: every step looks releases up here rather than walking a list
// for each.
template <typename Release>
QSet<QString> keysOf(const QList<Release> &releases)
{
    QSet<QString> keys;
    keys.reserve(releases.size());
    for (const Release &release : releases)
        keys.insert(release.key());
    return keys;
}

QSet<int> idsOf(const QJsonArray &ids)
{
    QSet<int> set;
    for (const QJsonValue &value : ids)
        set.insert(value.toInt());
    return set;
}

// The offered releases that the settled records do not hold, by item: what this cycle fetches.
QHash<int, QStringList> successorsOf(const QList<ReleaseOffer> &softwares, const InstalledReleases &settled)
{
    const QSet<QString> recorded = keysOf(settled.records());
    QHash<int, QStringList> successors;
    QSet<QString> listed;
    for (const ReleaseOffer &item : softwares) {
        const QString key = item.key();
        if (recorded.contains(key) || listed.contains(key))
            continue;
        listed.insert(key);
        successors[item.softwareId()].append(item.version());
    }
    return successors;
}

// The reply as JSON, logged as it came; nothing where it is none.
std::optional<VersionReply> readReply(const QString &text)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qDebug().noquote() << parseError.errorString();
        return std::nullopt;
    }
    const QJsonObject root = document.object();
    qDebug().noquote() << "version reply:"
                       << ShortenedForLog(QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact)),
                                          ReplyLogChars);
    return VersionReply::parse(root).view;
}

// Whether the reply gives both addresses, each one the agent may query.
bool usableAddresses(const VersionReply &reply)
{
    const QString &url = reply.serviceAddress();
    const QString &callbackUrl = reply.callbackAddress();
    if (url.isEmpty() || callbackUrl.isEmpty())
        return false;
    // Qt fetches file: and other addresses too; one handed out by the network must not
    // make the next query read a local file as its reply.
    for (const QString &address : {url, callbackUrl}) {
        if (!IsHttpAddress(address)) {
            qDebug().noquote() << "not using address" << address << "from the reply: not an http(s) address";
            return false;
        }
    }
    return true;
}

// The reply's addresses serve the next query and report. Once the service is reached over
// https it stays so: plain http addresses would let anyone on the way read and answer every
// later query and report.
void adoptAddresses(const VersionReply &reply)
{
    const QString &url = reply.serviceAddress();
    const QString &callbackUrl = reply.callbackAddress();
    if ((isHttps(ConfigManager::GetUrl()) && !isHttps(url))
        || (isHttps(ConfigManager::GetCallbackUrl()) && !isHttps(callbackUrl))) {
        qDebug().noquote() << "not using the addresses" << url << "and" << callbackUrl
                           << "from the reply: they would replace an https address with http";
        return;
    }
    ConfigManager::SetUrl(url);
    ConfigManager::SetCallbackUrl(callbackUrl);
}

// A version becomes a directory name below the software item's directory; one that could lead
// out of it is not an offer we can install.
QList<ReleaseOffer> installableOffers(const VersionReply &reply)
{
    QList<ReleaseOffer> softwares;
    for (const ReleaseOffer &item : reply.offers()) {
        if (!IsSafeVersion(item.version())) {
            qDebug().noquote() << "dropping offered release with unusable version" << item.version();
            continue;
        }
        softwares.append(item);
    }
    return softwares;
}

} // namespace

void CVersionManager::Handle_Reply(QString text)
{
    if (CycleIgnoresReply(text))
        return;
    // Trees of replaced releases that a kill, or a file in use, kept from going.
    FinishReleaseRemovals();
    const std::optional<VersionReply> reply = readReply(text);
    if (!reply || !usableAddresses(*reply))
        return;
    adoptAddresses(*reply);
    ResendPendingReports();
    const QList<ReleaseOffer> softwares = installableOffers(*reply);
    if (softwares.isEmpty())
        return;
    SettleReleases(softwares);
    QueueNewReleases(softwares, reply->productId());
}

// While a cycle runs, a reply that still offers every release of it changes nothing: the
// cycle goes on, and what else the reply says waits for the first reply after it. One that
// no longer offers a release of the cycle ends the cycle, and is then handled as any.
// Nothing is decided while a report is out: the cycle is between two of its steps. True when
// the reply is to be ignored.
bool CVersionManager::CycleIgnoresReply(const QString &text)
{
    if (!IsBusy())
        return false;
    const QString gone = resendingReports || reportOut ? QString() : ReleaseNoLongerOffered(text);
    if (gone.isEmpty()) {
        qDebug().noquote() << "update cycle running, version reply ignored";
        return true;
    }
    qDebug().noquote() << "release" << gone << "is no longer offered; abandoning the update cycle";
    AbandonCycle();
    return false;
}

// A release that this cycle replaces stays, records and tree, until its successor is
// recorded, so a failed cycle never leaves the client without one. Which items get a
// successor is only known once the records are settled: a first pass works that out and
// touches nothing. Every decision is then made on the records without the held ones, as if
// they had gone already.
void CVersionManager::SettleReleases(const QList<ReleaseOffer> &softwares)
{
    heldRemovals.clear();
    Settling decide;
    decide.decideOnly = true;
    SettleForcedReleases(softwares, decide);
    SettleObsoleteReleases(softwares, decide);
    Settling settle;
    settle.successors = successorsOf(softwares, decide.installed);
    SettleForcedReleases(softwares, settle);
    SettleObsoleteReleases(softwares, settle);
}

// The first release of the running cycle that a usable reply no longer offers, as
// "<softwareId>/<version>"; empty when every one is still offered, or when the reply says
// nothing about releases: a failed query, one without its addresses, or an empty offer, which
// between cycles withdraws nothing either.
QString CVersionManager::ReleaseNoLongerOffered(const QString &text) const
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return QString();
    const VersionReply reply = VersionReply::parse(document.object()).view;
    if (!IsHttpAddress(reply.serviceAddress()) || !IsHttpAddress(reply.callbackAddress()))
        return QString();
    QList<ReleaseOffer> softwares;
    for (const ReleaseOffer &item : reply.offers()) {
        if (IsSafeVersion(item.version()))
            softwares.append(item);
    }
    if (softwares.isEmpty())
        return QString();
    const QSet<QString> offered = keysOf(softwares);
    for (const PendingRelease &release : pendingReleases) {
        if (!offered.contains(release.key()))
            return release.key();
    }
    for (const QueueEntry &entry : softwareQueue) {
        if (!offered.contains(entry.key()))
            return entry.key();
    }
    return QString();
}

// Ends the running cycle where it stands: the file in flight stops as a break would stop it,
// its progress kept in the resume record for the next cycle that fetches it, and both work
// lists are emptied. The releases recorded so far stay recorded.
void CVersionManager::AbandonCycle()
{
    retryTimer->stop();
    // A file start kept for the client's unpause belongs to this cycle, not to the next.
    heldStep = nullptr;
    fileWorker->Abandon();
    StopTransfers();
    policyWorker->Abandon();
    fetchingSignature = false;
    pendingReleases.clear();
    softwareQueue.clear();
    localSources.clear();
    for (downloadhttp *worker : fileWorkers())
        worker->tidyStaging();
}

namespace {

// One reply's pass over the installed records for its forced offers. An item's records all
// leave at once, so on the way only the version of each item's first forced record matters,
// and how many records each item has.
class ForcedPass
{
public:
    explicit ForcedPass(const InstalledReleases &installed)
        : installed(installed),
          versions(installed.records()),
          recordsLeft(versions.size())
    {
        for (const VersionRecord &record : versions) {
            const int softwareId = record.softwareId();
            ++recordsOf[softwareId];
            if (record.isForced() && !forcedVersion.contains(softwareId))
                forcedVersion.insert(softwareId, record.version());
        }
    }

    // Nothing recorded as installed, from the start or once the replaced items are gone.
    bool nothingLeft() const { return installed.isEmpty() || recordsLeft == 0; }
    // The item's forced record is this very release: there is nothing to settle.
    bool recordsForced(const ReleaseOffer &item) const
    {
        const auto found = forcedVersion.constFind(item.softwareId());
        return found != forcedVersion.cend() && *found == item.version();
    }
    // Where the item has a forced record, of another release by now, all its records leave;
    // true when they did.
    bool takeReplaced(int softwareId)
    {
        if (!forcedVersion.remove(softwareId))
            return false;
        removedItems.insert(softwareId);
        recordsLeft -= recordsOf.value(softwareId);
        return true;
    }
    // Lists the item as forced; true when it is the first of the pass.
    bool force(int softwareId)
    {
        const bool first = forcedIds.isEmpty();
        if (!forcedSet.contains(softwareId)) {
            forcedSet.insert(softwareId);
            forcedIds.append(softwareId);
        }
        return first;
    }
    const QJsonArray &forced() const { return forcedIds; }
    // The records without those of the items removed.
    InstalledReleases settled() const
    {
        if (removedItems.isEmpty())
            return installed;
        QList<VersionRecord> kept;
        for (const VersionRecord &record : versions) {
            if (!removedItems.contains(record.softwareId()))
                kept.append(record);
        }
        InstalledReleases result = installed;
        result.setRecords(kept);
        return result;
    }

private:
    InstalledReleases installed;
    QList<VersionRecord> versions;
    QHash<int, QString> forcedVersion;
    QHash<int, int> recordsOf;
    QSet<int> removedItems;
    int recordsLeft = 0;
    QJsonArray forcedIds;
    QSet<int> forcedSet;
};

// Nothing recorded as installed: every item is forced, the flag and the list in one save.
void forceEveryItem()
{
    ConfigManager::EditVersionConfig([](VersionConfigEdit &config) {
        config.setForce(true);
        config.setNeedforceVersion(ForcedItems::all().object());
    });
}

// The stored list of forced items grows by those of `forcedIds` it lacks; what it listed stays.
void addForcedItems(const QJsonArray &forcedIds)
{
    if (forcedIds.isEmpty())
        return;
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
        QJsonArray stored = ForcedItems::parse(config.needforceVersion()).view.softwareIds();
        if (stored.isEmpty()) {
            stored = forcedIds;
        } else {
            QSet<int> storedIds = idsOf(stored);
            for (const QJsonValue &id : forcedIds) {
                if (!storedIds.contains(id.toInt())) {
                    storedIds.insert(id.toInt());
                    stored.append(id);
                }
            }
        }
        config.setNeedforceVersion(ForcedItems::of(stored).object());
    });
}

} // namespace

void CVersionManager::SettleForcedReleases(const QList<ReleaseOffer> &softwares, Settling &settling)
{
    const bool apply = !settling.decideOnly;
    ForcedPass pass(InstalledReleases::parse(ConfigManager::GetsoftwareVersion()).view);
    bool everything = false;
    for (const ReleaseOffer &item : softwares) {
        // Nothing recorded as installed: everything is forced.
        everything = pass.nothingLeft();
        if (everything)
            break;
        if (!item.isForced() || pass.recordsForced(item))
            continue;
        if (pass.takeReplaced(item.softwareId()))
            RemoveForcedItem(item.softwareId(), settling);
        // Once per reply: every offer of many forced ones would otherwise save the file again.
        if (pass.force(item.softwareId()) && apply)
            ConfigManager::SetForce(true);
    }
    settling.installed = pass.settled();
    if (!apply)
        return;
    if (everything)
        forceEveryItem();
    else
        addForcedItems(pass.forced());
}

// An item offered forced at another release than its forced record: all its records go, and
// with a successor to fetch they stay until it is recorded.
void CVersionManager::RemoveForcedItem(int softwareId, const Settling &settling)
{
    if (settling.successors.contains(softwareId))
        heldRemovals.append({softwareId, true, QString(), settling.successors.value(softwareId)});
    else if (!settling.decideOnly)
        WithdrawNow(VersionRecord::ofItem(softwareId), true);
}

void CVersionManager::SettleObsoleteReleases(const QList<ReleaseOffer> &softwares, Settling &settling)
{
    const bool apply = !settling.decideOnly;
    InstalledReleases installed = apply ? DecidedRecords() : settling.installed;
    const QList<VersionRecord> versions = installed.records();
    const QSet<QString> offered = keysOf(softwares);
    // The releases in use, whose withdrawal forces their item; a version that is no text names
    // none.
    QSet<QString> inUse;
    for (const VersionRecord &current : installed.inUse()) {
        if (current.hasTextVersion())
            inUse.insert(current.key());
    }
    QList<VersionRecord> kept;

    for (const VersionRecord &record : versions) {
        const int softwareId = record.softwareId();
        const QString &version = record.version();

        if (offered.contains(record.key())) {
            kept.append(record);
            continue;
        }

        const bool held = settling.successors.contains(softwareId);
        if (held)
            heldRemovals.append({softwareId, false, version, QStringList()});

        if (apply && inUse.contains(record.key())) {
            ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
                config.setForce(true);
                ForcedItems forced = ForcedItems::parse(config.needforceVersion()).view;
                if (forced.isAll())
                    return;
                QJsonArray ids = forced.softwareIds();
                if (!forced.lists(softwareId))
                    ids.append(softwareId);
                forced.setSoftwareIds(ids);
                config.setNeedforceVersion(forced.object());
            });
        }

        // Gone at once: the record leaves, and the tree is listed, before it is removed.
        if (apply && !held)
            WithdrawNow(record, false);
    }
    if (kept.size() != versions.size())
        installed.setRecords(kept);
    settling.installed = installed;
}

void CVersionManager::QueueNewReleases(const QList<ReleaseOffer> &softwares, int replyProductId)
{
    // What IsNeedUpdate answers, for all the offers at once.
    const QSet<QString> installed = keysOf(DecidedRecords().records());
    QSet<QString> listed = keysOf(pendingReleases);
    for (const ReleaseOffer &item : softwares) {
        const QString key = item.key();
        // A release listed already, by a reply that offered it twice, is not fetched, recorded
        // and reported twice.
        if (installed.contains(key) || listed.contains(key))
            continue;
        listed.insert(key);
        pendingReleases.append(PendingRelease::fromOffer(item, replyProductId));
    }

    // Staging files of a release this reply no longer asks for are of no use to anyone.
    const QSet<QString> stillWanted = keysOf(pendingReleases);
    // So are the files a failed release left in the version directory the agent made for it.
    ReleaseUnwantedDirs(stillWanted);
    PruneStaging(layout.root(), stillWanted);

    if (!pendingReleases.isEmpty()) {
        ConfigManager::SetUpdateStatus(UpdateStatus::Updating);
        // A new cycle: failures of an earlier one must not disable this one.
        policyRetryCount = 0;
        downloadRetryCount = 0;
        cycleFailedAttempts = 0;
        transfersBegun = false;
        // The removals above, and the client since the last cycle, may have changed the tree.
        policyWorker->recheckDirectories();
        for (downloadhttp *worker : fileWorkers())
            worker->recheckDirectories();
        // Files are copied from the releases installed as the cycle starts, those it is
        // about to replace included: their trees stay until their successors are recorded.
        QList<LocalSources::Release> installedReleases;
        const InstalledReleases recorded = InstalledReleases::parse(ConfigManager::GetsoftwareVersion()).view;
        for (const VersionRecord &record : recorded.records())
            installedReleases.append({record.softwareId(), record.version()});
        localSources.setReleases(layout.root(), installedReleases);
        tallies.clear();
        claimedDirs.clear();
        StartProgressCycle();
        DownloadPolicy(pendingReleases.first().policyAddress());
    } else {
        // Everything offered is installed. A cycle killed after its last record but before
        // its end would otherwise leave "Updating" standing until the next release.
        ConfigManager::EditVersionConfig([](VersionConfigEdit &config) {
            if (config.updateStatus() == UpdateStatus::Updating)
                config.setUpdateStatus(UpdateStatus::Success);
        });
        if (ConfigManager::GetForce())
            WriteToParent(ParentWord::Force);
    }
}

// Answers on the records as settled: a release held for removal counts as gone.
bool CVersionManager::IsNeedUpdate(int softwareId, QString version)
{
    return !keysOf(DecidedRecords().records()).contains(ReleaseKey(softwareId, version));
}
