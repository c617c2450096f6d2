// Installation reports: each finished release is reported to the callback host, and stays
// owed in the version file until that host answers.

#include "cversionmanager.h"

#include "configmanager.h"
#include "owedreport.h"
#include "replyfailure.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// Drops one owed report of this release; identical reports are owed once each.
void dropPendingReport(const OwedReport &answered)
{
    ConfigManager::EditVersionConfig([&](VersionConfigEdit &config) {
        QJsonArray reports = config.pendingReports();
        for (int i = 0; i < reports.size(); ++i) {
            if (OwedReport::parse(reports.at(i)).view.sameAs(answered)) {
                reports.removeAt(i);
                config.setPendingReports(reports);
                return;
            }
        }
    });
}

} // namespace

// Posts one report and waits for the answer in a nested event loop, at most reportTimeoutMs.
// True when the callback host answered with an HTTP status, whatever it was: the report is
// then no longer owed.
bool CVersionManager::PostProductId(int reportProductId, int releaseVersionId)
{
    const QString callbackUrl = ConfigManager::GetCallbackUrl();
    if (callbackUrl.isEmpty())
        return false;
    qDebug().noquote() << "PostProductId url = " + callbackUrl;
    qDebug().noquote().nospace() << "Productid = " << reportProductId
                                 << " releaseVersionId = " << releaseVersionId;

    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(callbackUrl, QUrl::TolerantMode));
    request.setRawHeader("Content-Type", "application/json");
    ApplySslConfig(request);
    const OwedReport report = OwedReport::of(reportProductId, releaseVersionId);
    QNetworkReply *reply = manager.post(request, QJsonDocument(report.body()).toJson(QJsonDocument::Indented));

    bool answerCut = false;
    bool timedOut = false;
    QEventLoop loop;
    // An error is always followed by finished.
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The answer is never read. Once more than a few KiB of it have come, the host has
    // answered whatever else it sends, and holding the rest would only fill the memory.
    connect(reply, &QNetworkReply::readyRead, &loop, [reply, &answerCut] {
        if (reply->bytesAvailable() > ReportAnswerBytes && !answerCut) {
            answerCut = true;
            reply->abort();
        }
    });
    // A host that accepts the connection and never answers must not hold the queue.
    QTimer::singleShot(reportTimeoutMs, &loop, [&loop, &timedOut] {
        timedOut = true;
        loop.quit();
    });
    if (!reply->isFinished()) {
        reportOut = true;
        loop.exec();
        reportOut = false;
    }
    if (timedOut)
        reply->abort();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool answered = status.isValid();
    const bool failed = !answered || status.toInt() >= 300
                        || (!answerCut && !timedOut && reply->error() != QNetworkReply::NoError);
    if (failed) {
        const QString what = answered || !timedOut
                                 ? QString("installation report failed")
                                 : QString("installation report not answered within %1 ms").arg(reportTimeoutMs);
        qDebug().noquote() << what + ": " + DescribeReplyFailure(reply);
    }
    if (answered)
        dropPendingReport(report);
    // The reply goes with its manager.
    return answered;
}

// Sends the reports that earlier cycles or runs still owe, oldest first. The first that goes
// unanswered ends the round: the rest wait for the next reply instead of holding this one
// for a time-out each.
void CVersionManager::ResendPendingReports()
{
    const QJsonArray reports = ConfigManager::GetPendingReports();
    if (reports.isEmpty())
        return;
    // The nested loops that wait for the answers deliver ticks and other replies too: the
    // busy rule keeps them from starting work of their own meanwhile.
    resendingReports = true;
    for (const QJsonValue &value : reports) {
        const OwedReport report = OwedReport::parse(value).view;
        if (!PostProductId(report.productId(), report.releaseVersionId()))
            break;
    }
    resendingReports = false;
}
