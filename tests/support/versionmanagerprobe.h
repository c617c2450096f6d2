#pragma once

// Reaches the manager's private steps and work lists, for the unit tests and the fuzz
// targets alike. Header only and free of Qt Test, so the libFuzzer build can use it too.

#include "cversionmanager.h"
#include "download/downloadhttp.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QStringList>

#include <functional>

class VersionManagerProbe
{
public:
    explicit VersionManagerProbe(CVersionManager &manager) : m(manager) {}

    // The steps of a cycle, called as the manager's own slots would.
    void handleReply(const QByteArray &text) const { m.Handle_Reply(QString::fromUtf8(text)); }
    void handleReply(const QString &text) const { m.Handle_Reply(text); }
    bool analysisPolicy(QString path, QJsonObject release) const
    {
        return m.analysisPolicy(path, PendingRelease::parse(release).view);
    }
    bool postProductId(int productId, int releaseVersionId) const { return m.PostProductId(productId, releaseVersionId); }
    void downloadNextSoftware() const { m.DownloadNextSoftware(); }
    void downloadsoftwareState(int state) const { m.DownloadsoftwareState(state); }
    // One firing of the query timer. The slot is named by pointer, so that a rename fails to
    // compile rather than at run time; false if it could not be called.
    bool tick() const { return QMetaObject::invokeMethod(&m, &CVersionManager::time_out); }

    // The work lists and counters, writable so a test can start from any of their states.
    // The pending releases as the manager keeps them; appendPending() adds one.
    QJsonArray pending() const
    {
        QJsonArray releases;
        for (const PendingRelease &release : m.pendingReleases)
            releases.append(release.json());
        return releases;
    }
    void appendPending(const QJsonObject &release) const
    {
        m.pendingReleases.append(PendingRelease::parse(release).view);
    }
    // The software queue's entries as the manager keeps them; setQueue() and appendToQueue()
    // put entries there.
    QList<QJsonObject> queue() const
    {
        QList<QJsonObject> entries;
        for (const QueueEntry &entry : m.softwareQueue)
            entries.append(entry.object());
        return entries;
    }
    void setQueue(const QList<QJsonObject> &entries) const
    {
        m.softwareQueue.clear();
        for (const QJsonObject &entry : entries)
            appendToQueue(entry);
    }
    void appendToQueue(const QJsonObject &entry) const { m.softwareQueue.append(QueueEntry::parse(entry).view); }
    int &policyRetryCount() const { return m.policyRetryCount; }
    int &downloadRetryCount() const { return m.downloadRetryCount; }
    bool busy() const { return m.IsBusy(); }
    bool idle() const { return m.softwareQueue.isEmpty() && m.pendingReleases.isEmpty(); }
    // Leaves the manager idle, so the next input is not refused as arriving mid-cycle.
    void clearWorkLists() const
    {
        m.pendingReleases.clear();
        m.softwareQueue.clear();
    }

    // The install directory the manager works in, as Start would have given it.
    void useLayout(const InstallLayout &layout) const { m.UseLayout(layout); }
    void setReleaseKeys(const ReleaseKeys &keys) const { m.releaseKeys = ReleaseKeyring{keys, true}; }
    // `watch` sees each release's directories (below the install directory) just before
    // they are put on stable storage, which then happens as ever.
    void watchReleaseSync(const std::function<void(const QStringList &dirs)> &watch) const
    {
        const auto sync = m.syncRelease;
        m.syncRelease = [watch, sync](const QString &root, const QStringList &dirs) {
            watch(dirs);
            return sync(root, dirs);
        };
    }
    qint64 cap() const { return m.rateGovernor.rate(); }

    QNetworkAccessManager *queryManager() const { return m.networkManager; }
    downloadhttp *fileWorker() const { return m.fileWorker; }
    downloadhttp *policyWorker() const { return m.policyWorker; }
    // Every worker that fetches release files, fileWorker() first.
    QList<downloadhttp *> fileWorkers() const { return m.fileWorkers(); }
    void setStallTimeout(int milliseconds) const
    {
        m.fileWorker->setStallTimeout(milliseconds);
        m.policyWorker->setStallTimeout(milliseconds);
    }
    // The minimum rate of the file workers, those that fetch several files at once included.
    void setMinimumRate(qint64 bytes, qint64 windowMs) const { m.fileWorker->setMinimumRate(bytes, windowMs); }
    int filesInFlight() const { return m.filesInFlight; }
    // get() parents each reply to the access manager at once, so these are the queries
    // sent and not yet delivered.
    QList<QNetworkReply *> repliesInFlight() const { return m.networkManager->findChildren<QNetworkReply *>(); }
    QTimer *timer() const { return m.timer; }
    // How long the service asked not to be queried, from now; 0 when it did not.
    qint64 queryHoldMs() const { return m.queryHold.remainingTime(); }

private:
    CVersionManager &m;
};
