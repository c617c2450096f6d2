#include "cversionmanager.h"

#include "configmanager.h"
#include "delays.h"
#include "download/downloadhttp.h"
#include "download/stagedtarget.h"
#include "downloadcontrol.h"
#include "executableconfig.h"
#include "installlayout.h"
#include "instancelock.h"
#include "platform.h"
#include "replyfailure.h"
#include "requestdefaults.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <cstdio>

#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
#include <cerrno>
#include <unistd.h>
#endif

namespace {

// Marks a version reply cut off for its length.
const char OversizedProperty[] = "oversized";

} // namespace

QString DefaultServiceAddress()
{
    return QString(RELEASE_SERVER_ADDRESS) + "/release-version/product";
}

CVersionManager::CVersionManager(QObject *parent) : QObject(parent)
{
    stdinFile.open(stdin, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
    if (stdinFile.handle() >= 0) {
        stdinNotifier = new QSocketNotifier(stdinFile.handle(), QSocketNotifier::Read, this);
        connect(stdinNotifier, &QSocketNotifier::activated, this, &CVersionManager::readFromServer);
    }

    networkManager = new QNetworkAccessManager(this);
    connect(networkManager, &QNetworkAccessManager::finished, this, &CVersionManager::repllyFinished);

    policyWorker = new downloadhttp(layout.root(), this);
    connect(policyWorker, &downloadhttp::DownWorkFinished, this, &CVersionManager::DownloadState);

    fileWorker = new downloadhttp(layout.root(), this);
    connect(fileWorker, &downloadhttp::DownWorkFinished, this, &CVersionManager::DownloadsoftwareState);

    timer = new QTimer(this);
    // Each period is drawn anew as the last one ends, before the tick's query goes out.
    connect(timer, &QTimer::timeout, this, [this] { timer->setInterval(NextQueryPeriodMs(random)); });
    connect(timer, &QTimer::timeout, this, &CVersionManager::time_out);
    // The middle of the spread until Start draws the first period.
    timer->setInterval(QueryPeriodMs);

    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, [this] { fileWorker->Restart(true); });

    policyWorker->setRateGovernor(&rateGovernor);
    fileWorker->setRateGovernor(&rateGovernor);
    fileWorker->setLocalSources(&localSources);
    fileWorker->keepStagingDirs();
    fileWorker->syncCompletedFiles();
    syncRelease = [this](const QString &, const QStringList &) {
        bool durable = true;
        for (downloadhttp *worker : fileWorkers())
            durable = worker->makeCompletedFilesDurable() && durable;
        return durable;
    };
    SetUpClientFiles();
}

CVersionManager::~CVersionManager()
{
    // A query still in flight must not reach a half-destroyed manager.
    disconnect(networkManager, nullptr, nullptr, nullptr);
    timer->stop();
    delete timer;
    timer = nullptr;
    delete retryTimer;
    retryTimer = nullptr;
    for (int slot = 1; slot < transfers.size(); ++slot)
        delete transfers.at(slot).worker;
    transfers.clear();
    delete policyWorker;
    policyWorker = nullptr;
    delete fileWorker;
    fileWorker = nullptr;
}

// The workers are made with the manager, before the install directory is known: they take
// their root from the layout when it is.
void CVersionManager::UseLayout(const InstallLayout &given)
{
    layout = given;
    policyWorker->setInstallRoot(layout.root());
    for (downloadhttp *worker : fileWorkers())
        worker->setInstallRoot(layout.root());
}

void CVersionManager::Start(QString branch, int productIdArg, QString installDir, QString profileArg)
{
    g_branch = branch;
    productId = productIdArg;
    profile = profileArg;
    UseLayout(InstallLayout::FromArgument(installDir));
    BuildConfigPaths(layout);
    releaseKeys = LoadReleaseKeys();
    installLock = std::make_unique<InstanceLock>(layout.root());
    ApplyRateCap();
    if (const int files = ExecutableConfig::GetFilesInFlight(); files > 0)
        setFilesInFlight(files);
    time_out();
    timer->setInterval(NextQueryPeriodMs(random));
    timer->start();
}

// A cap so low that paced reads would fall below the minimum rate is raised to the lowest
// that keeps clear of it.
qint64 CVersionManager::UsableRateCap(qint64 cap)
{
    if (cap <= 0 || cap >= LowestRateCap)
        return cap;
    qDebug().noquote() << QString("maxBytesPerSecond %1 is below the minimum transfer rate; capping downloads "
                                  "at %2 bytes per second instead")
                              .arg(cap)
                              .arg(LowestRateCap);
    return LowestRateCap;
}

// The cap on the download rate that config.ini beside the executable may set.
void CVersionManager::ApplyRateCap()
{
    const qint64 asked = ExecutableConfig::GetMaxBytesPerSecond();
    const qint64 cap = UsableRateCap(asked);
    if (cap > 0 && cap == asked)
        qDebug().noquote() << QString("downloads capped at %1 bytes per second").arg(cap);
    configRateCap = cap;
    rateGovernor.setRate(cap);
}

// Nothing in the install directory is read or written before this holds: the lock is ours,
// or it cannot be made at all and the agent works without it. The first time it holds, the
// agent starts as if it had just been started alone.
bool CVersionManager::OwnInstallDir()
{
    if (!installLock)
        return false; // not started
    if (installLock->isHeld())
        return true;
    if (!installLock->acquire())
        return false;
    WatchClientFiles();
    if (ConfigManager::GetUrl().isEmpty())
        ConfigManager::SetUrl(DefaultServiceAddress());
    // Trees of replaced releases that the last run was killed before removing.
    FinishReleaseRemovals();
    return true;
}

void CVersionManager::time_out()
{
    // Without the install directory every tick only asks for it again. A running cycle does
    // not stop the query: the service must be able to withdraw what the cycle fetches, or
    // offer something else, however long a slow host makes it take. Only while a report's
    // answer is awaited, between two steps of the cycle, is the tick skipped.
    if (!OwnInstallDir() || resendingReports || reportOut)
        return;
    // The service asked for a pause: nothing is sent and nothing is said, in a cycle or not.
    if (!queryHold.hasExpired())
        return;
    // The client's control file, looked at on every tick too, in case a watch missed it.
    control->check();
    // A query between cycles; one beside a running cycle leaves its state as it is.
    if (!IsBusy())
        ShowProgress(ProgressFile::State::Querying);

    QString address = ConfigManager::GetUrl();
    if (address.isEmpty())
        address = DefaultServiceAddress();
    // One substitution: text put in for one marker is never scanned for markers again.
    address += QString("?productId=%1&branch=%2&profile=%3")
                   .arg(QString::number(productId),
                        QString::fromLatin1(QUrl::toPercentEncoding(g_branch)),
                        QString::fromLatin1(QUrl::toPercentEncoding(profile)));
    const QByteArray customization = ExecutableConfig::GetCustomization(g_branch);
    if (!customization.isEmpty()) {
        address += QString("&customization=%1")
                       .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(customization))));
    }
    qDebug().noquote() << address;

    QNetworkRequest request;
    request.setUrl(QUrl(address, QUrl::TolerantMode));
    ApplySslConfig(request);
    // A dead connection must not hold one of the host's connection slots forever; a
    // query that times out ends like any failed one.
    request.setTransferTimeout(QueryTimeoutMs);
    QNetworkReply *reply = networkManager->get(request);
    // The time-out counts silence, not length: a host that sends without end is cut off at
    // a bound instead.
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > MaxReplyBytes && !reply->property(OversizedProperty).toBool()) {
            reply->setProperty(OversizedProperty, true);
            reply->abort();
        }
    });
}

// The TLS configuration, together with the redirect and protocol settings that every
// request of the agent shares.
void CVersionManager::ApplySslConfig(QNetworkRequest &request)
{
    ApplyRequestDefaults(request);
}

void CVersionManager::repllyFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply->property(OversizedProperty).toBool()) {
        qDebug().noquote() << QString("version reply over %1 bytes, request aborted: %2")
                                  .arg(MaxReplyBytes)
                                  .arg(DescribeReplyFailure(reply));
        // A failed query: what arrived of it is not looked at.
        Handle_Reply(QString());
        ShowProgressAfterReply();
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status >= 300)
        qDebug().noquote() << "version query failed: " + DescribeReplyFailure(reply);
    HoldQueriesAsAsked(reply);
    Handle_Reply(QString::fromUtf8(reply->readAll()));
    ShowProgressAfterReply();
}

// A service under load answers 429 or 503 and may say when to ask again. Until then every
// tick is skipped; the answer itself is still handled as any other. The pause lives in
// memory only: an agent started again asks at once.
void CVersionManager::HoldQueriesAsAsked(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if ((status != 429 && status != 503) || !reply->hasRawHeader("Retry-After"))
        return;
    const QByteArray value = reply->rawHeader("Retry-After");
    const qint64 waitMs = RetryAfterMs(value, QDateTime::currentDateTimeUtc(), random);
    if (waitMs < 0) {
        // Quoted, so the network's bytes cannot pass for log lines of ours.
        (qDebug().noquote() << "ignoring a Retry-After that is neither seconds nor a date:").quote() << value.left(200);
        return;
    }
    queryHold.setRemainingTime(waitMs);
    qDebug().noquote() << QString("the service answered %1: no version query for %2 s").arg(status).arg(waitMs / 1000);
}

void CVersionManager::readFromServer(int)
{
    // The parent may write to us, but nothing it sends means anything. Drain what is
    // there so the notifier does not fire again for the same bytes, and stop watching
    // at end of file or on an error, where it would fire forever.
#if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
    char buffer[65536];
    const ssize_t got = ::read(stdinFile.handle(), buffer, sizeof buffer);
    if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN)))
        return;
#endif
    stdinNotifier->setEnabled(false);
}
