// Working the software queue off: file starts and resumes, finished releases recorded and
// reported, each download outcome's consequence, and the retry limit. The file host and
// the callback receiver are a local HTTP server.

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/downloadhttp.h"
#include "download/stagedtarget.h"
#include "fakehttpserver.h"
#include "logcapture.h"
#include "managerfixture.h"
#include "releasebuilder.h"
#include "stdoutcapture.h"
#include "testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <unistd.h>

using Behaviour = FakeHttpServer::Behaviour;

using namespace Releases;

namespace {


QStringList pathsOf(const QJsonObject &entry)
{
    QStringList paths;
    for (const QJsonValue &file : entry.value("files").toArray())
        paths << file.toObject().value("path").toString();
    return paths;
}

QList<int> queuedIds(const QList<QJsonObject> &queue)
{
    QList<int> ids;
    for (const QJsonObject &entry : queue)
        ids << entry.value("softwareId").toInt();
    return ids;
}

// The staging directories below `dir`, empty ones too, relative to it.
QStringList stagingDirs(const QString &dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() == StagedTarget::StagingDirName)
            found << QDir(dir).relativeFilePath(path);
    }
    return found;
}

QJsonObject versionRecordOf(int softwareId, const QString &version)
{
    return QJsonObject{{"version", version}, {"versionType", "force"},
                       {"actions", QJsonArray{QJsonObject{{"run", softwareId}}}},
                       {"softwareTag", QString("tag%1").arg(softwareId)}, {"softwareId", softwareId}};
}

} // namespace

class tst_queue : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void report_data();
    void report();
    void reportOwedAcrossKill();
    void recordKeepsReportsStillOwed();
    void emptyQueueDoesNothing();
    void finishedReleasesRecordedAndReported();
    void finishedReleaseThenNextFileStarts();
    void releaseSyncedBeforeItsRecord();
    void resume_data();
    void resume();
    void resumeOfFinishedReleaseDropsRecord();
    void outcomeWithoutWorker_data();
    void outcomeWithoutWorker();
    void cycleEnd_data();
    void cycleEnd();
    void successStartsNextFile();
    void breakResumes_data();
    void breakResumes();
    void retryLimit_data();
    void retryLimit();
    void refusedConnectionEndsCycle();
    void rangeIgnoredAndCutShortEndsCycle();
    void nextCycleAfterRetryLimit();
    void fileAddressIsEncoded_data();
    void fileAddressIsEncoded();
    void policyDigestAndSize_data();
    void policyDigestAndSize();
    void unsizedFileIsBounded_data();
    void unsizedFileIsBounded();
    void shippedStallLimit();
    void dripHostEndsCycle();
    void backoffGrows();
    void attemptBounds_data();
    void attemptBounds();
    void plantedLinkIsNotWrittenThrough_data();
    void plantedLinkIsNotWrittenThrough();
    void cycleInstallsRelease_data();
    void cycleInstallsRelease();
    void linkPlantedBetweenCycles();

private:
    QJsonObject entry(int softwareId, const QString &version, const QJsonValue &files) const;
    void serveRelease(const QString &version, int id, const QByteArray &payload);
};

void tst_queue::init()
{
    setUpManager();
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
    // Breaks wait milliseconds here, not seconds; backoffGrows checks the waits themselves.
    manager->setRetryBackoff(1, 4);
    manager->setRandomSeed(TestEnv::seed("QUEUE_SEED", 21));
}

void tst_queue::cleanup()
{
    tearDownManager();
}

// The version service at /svc offers release `id` of item 1 alone; its policy lists one
// file, bin/a.bin, served with the policy below /rel/<version>/.
void tst_queue::serveRelease(const QString &version, int id, const QByteArray &payload)
{
    const QString base = "/rel/" + version + "/";
    const QJsonObject software = offer(1, version, "", server->url(base + "policy.json").toString(), id);
    server->setRoute("/svc", Behaviour{}.body(replyText({software}, server->url("/svc").toString(),
                                                        server->url("/cb").toString())));
    const QJsonArray files = fileList({"bin/a.bin"}, {{"bin/a.bin", TestEnv::md5Hex(payload)}});
    server->setRoute((base + "policy.json").toUtf8(),
                     Behaviour{}.body(QJsonDocument(QJsonObject{{"files", files}}).toJson()));
    server->setRoute((base + "bin/a.bin").toUtf8(), Behaviour{}.body(payload));
}

// A queue entry as the policy step leaves it; files are served below /files/{softwareId}/.
QJsonObject tst_queue::entry(int softwareId, const QString &version, const QJsonValue &files) const
{
    QJsonObject e{{"url", server->url(QString("/files/%1/").arg(softwareId)).toString()},
                  {"version", version},
                  {"versionType", "force"},
                  {"productId", 7},
                  {"releaseVersionId", softwareId * 100},
                  {"softwareId", softwareId},
                  {"softwareTag", QString("tag%1").arg(softwareId)},
                  {"actions", QJsonArray{QJsonObject{{"run", softwareId}}}}};
    if (!files.isUndefined())
        e.insert("files", files);
    return e;
}

void tst_queue::report_data()
{
    QTest::addColumn<QString>("callback"); // "route": /report on the local host; "refused"; "none"
    QTest::addColumn<Behaviour>("answer");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("stillOwed");
    QTest::addColumn<QString>("line"); // the line that says why the exchange failed

    const QString url = R"(url = http://127\.0\.0\.1:\d+/report NetworkError = )";
    QTest::newRow("answered") << "route" << Behaviour{}.body("{}") << 30000 << false << QString();
    QTest::newRow("error status")
        << "route" << Behaviour{}.status(500) << 30000 << false
        << "^installation report failed: " + url + R"(\d+ \(.+\) HTTP 500 Internal Server Error$)";
    QTest::newRow("redirect, not followed")
        << "route" << Behaviour{}.status(302).header("Location", "/elsewhere") << 30000 << false
        << "^installation report failed: " + url + R"(0 \(no network error\) HTTP 302 .*Location = /elsewhere$)";
    // Only a few KiB of the answer are ever held.
    QTest::newRow("endless answer") << "route" << Behaviour{}.endless() << 20000 << false << QString();
    QTest::newRow("never answered")
        << "route" << Behaviour{}.holdBack() << 300 << true
        << "^installation report not answered within 300 ms: " + url + R"(5 \(Operation canceled\)$)";
    QTest::newRow("connection refused")
        << "refused" << Behaviour{} << 30000 << true
        << "^installation report failed: " + url + R"(1 \(Connection refused\)$)";
    QTest::newRow("no callback address") << "none" << Behaviour{} << 30000 << true << QString();
}

void tst_queue::report()
{
    QFETCH(QString, callback);
    QFETCH(Behaviour, answer);
    QFETCH(int, timeout);
    QFETCH(bool, stillOwed);
    QFETCH(QString, line);

    server->setRoute("/report", answer);
    if (callback == "route")
        ConfigManager::SetCallbackUrl(server->url("/report").toString());
    else if (callback == "refused")
        ConfigManager::SetCallbackUrl(QString("http://127.0.0.1:%1/report").arg(FakeHttpServer::refusingPort()));
    ConfigManager::SetPendingReports({QJsonObject{{"productId", 7}, {"releaseVersionId", 4242}}});
    manager->setReportTimeout(timeout);

    // Returns only once the answer is in, has failed, or the wait has run out.
    LogCapture log;
    probe->postProductId(7, 4242);

    const QList<FakeHttpServer::Request> received = server->requests();
    QCOMPARE(received.size(), callback == "route" ? 1 : 0);
    if (callback == "route") {
        QCOMPARE(received.first().method, QByteArray("POST"));
        QCOMPARE(received.first().path, QByteArray("/report"));
        QCOMPARE(received.first().header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(received.first().body, reportBody(4242));
    }
    // Any answer with an HTTP status settles the report; it stays owed otherwise. A list with
    // nothing in it is not kept.
    QCOMPARE(owedReports(), stillOwed ? QList<int>{4242} : QList<int>());
    QCOMPARE(QSettings(g_versionConfigPath, QSettings::IniFormat).childGroups().contains("pendingReports"), stillOwed);
    const QRegularExpression failure(line.isEmpty() ? QString("^installation report") : line);
    QCOMPARE(log.indexOf(failure) >= 0, !line.isEmpty());
    if (answer.endlessBody) {
        // The host saw the connection closed after what the socket buffers hold.
        QTRY_COMPARE(server->openConnections(), 0);
        qDebug() << "endless answer: the host sent" << server->endlessBytesSent() << "bytes";
        QVERIFY(server->endlessBytesSent() < 32 * 1024 * 1024);
    }
}

// The release is recorded, with its report owed, before the report goes out. A kill at that
// instant leaves exactly that file behind; the next run sends the report after its first
// reply, and never again once it is answered.
void tst_queue::reportOwedAcrossKill()
{
    ConfigManager::SetCallbackUrl(server->url("/held").toString());
    server->setRoute("/held", Behaviour{}.holdBack());
    manager->setReportTimeout(300);
    QByteArray atReport;
    const QMetaObject::Connection c =
        connect(server.get(), &FakeHttpServer::requestReceived, this, [&](const FakeHttpServer::Request &r) {
            if (r.path == "/held")
                atReport = TestEnv::readFile(g_versionConfigPath);
        });
    probe->setQueue({entry(1, "1.0", QJsonArray())});
    StdoutCapture capture;
    probe->downloadNextSoftware();
    capture.take();
    disconnect(c);
    QVERIFY(!atReport.isEmpty());

    // The kill, and a new run on the file it left.
    stopManager();
    QVERIFY(TestEnv::writeFile(g_versionConfigPath, atReport));
    QCOMPARE(ConfigManager::GetsoftwareVersion().value("versions").toArray(), QJsonArray{versionRecordOf(1, "1.0")});
    QCOMPARE(owedReports(), QList<int>{100});
    startManager();

    const QByteArray reply = replyText({offer(1, "1.0")}, server->url("/svc").toString(), server->url("/cb").toString());
    probe->handleReply(reply);
    QCOMPARE(server->requestsFor("/cb").size(), 1);
    QCOMPARE(server->requestsFor("/cb").first().body, reportBody(100));
    QCOMPARE(owedReports(), QList<int>());

    probe->handleReply(reply);
    QCOMPARE(server->requestsFor("/cb").size(), 1);
}

// A release recorded while earlier reports are still owed adds its own to theirs: none of
// them may be lost because the callback host is down.
void tst_queue::recordKeepsReportsStillOwed()
{
    ConfigManager::SetPendingReports({QJsonObject{{"productId", 7}, {"releaseVersionId", 4242}}});
    ConfigManager::SetCallbackUrl(QString("http://127.0.0.1:%1/cb").arg(FakeHttpServer::refusingPort()));
    probe->setQueue({entry(1, "1.0", QJsonArray()), entry(2, "2.0", QJsonArray())});

    StdoutCapture capture;
    probe->downloadNextSoftware();
    QCOMPARE(capture.take(), QByteArray("Update_Success"));

    QCOMPARE(ConfigManager::GetsoftwareVersion().value("versions").toArray(),
             (QJsonArray{versionRecordOf(1, "1.0"), versionRecordOf(2, "2.0")}));
    QCOMPARE(owedReports(), (QList<int>{4242, 100, 200}));
}

void tst_queue::emptyQueueDoesNothing()
{
    ConfigManager::SetDownRecord("1.0", "a.bin", "progressing", 10, 1);
    const QByteArray record = TestEnv::readFile(g_breakConfigPath);

    probe->downloadNextSoftware();

    QCOMPARE(TestEnv::readFile(g_breakConfigPath), record);
    QVERIFY(!QFile::exists(g_versionConfigPath));
    QVERIFY(server->requests().isEmpty());
}

void tst_queue::finishedReleasesRecordedAndReported()
{
    const QJsonObject earlier{{"version", "0.9"}, {"softwareId", 9}};
    const QJsonArray current{QJsonObject{{"softwareId", 9}, {"version", "0.9"}}};
    ConfigManager::SetsoftwareVersion({{"versions", QJsonArray{earlier}}, {"currentversions", current}});
    ConfigManager::SetCallbackUrl(server->url("/cb").toString());
    ConfigManager::SetDownRecord("0.9", "old.bin", "success", 3, 9);
    // One entry whose policy had no "files" at all, one with an empty list.
    probe->setQueue({entry(1, "1.0", QJsonValue::Undefined), entry(2, "2.0", QJsonArray())});

    StdoutCapture capture;
    probe->downloadNextSoftware();
    const QByteArray word = capture.take();

    QCOMPARE(word, QByteArray("Update_Success"));
    const QJsonObject installed = ConfigManager::GetsoftwareVersion();
    QCOMPARE(installed.value("versions").toArray(),
             (QJsonArray{earlier, versionRecordOf(1, "1.0"), versionRecordOf(2, "2.0")}));
    QCOMPARE(installed.value("currentversions").toArray(), current);
    const QList<FakeHttpServer::Request> reports = server->requestsFor("/cb");
    QCOMPARE(reports.size(), 2);
    QCOMPARE(reports.at(0).body, reportBody(100));
    QCOMPARE(reports.at(1).body, reportBody(200));
    QVERIFY(probe->queue().isEmpty());
    QCOMPARE(status(), QString("success"));
    QVERIFY(!QFile::exists(g_breakConfigPath));
}

void tst_queue::finishedReleaseThenNextFileStarts()
{
    ConfigManager::SetCallbackUrl(server->url("/cb").toString());
    server->setRoute("/files/2/b1.bin", Behaviour{}.holdBack());
    probe->setQueue({entry(1, "1.0", QJsonArray()), entry(2, "2.0", fileList({"b1.bin", "b2.bin", "b3.bin"}))});

    probe->downloadNextSoftware();

    QCOMPARE(ConfigManager::GetsoftwareVersion().value("versions").toArray(), QJsonArray{versionRecordOf(1, "1.0")});
    QCOMPARE(server->requestsFor("/cb").size(), 1);
    QTRY_COMPARE(server->requestsFor("/files/2/b1.bin").size(), 1);
    QCOMPARE(queuedIds(probe->queue()), QList<int>{2});
    QCOMPARE(pathsOf(probe->queue().first()), (QStringList{"b2.bin", "b3.bin"}));
    QVERIFY(QFile::exists(install + "/2/software_upgrade.staging/2.0/b1.bin"));
    QCOMPARE(status(), QString());
}

// A power cut must never leave a release recorded whose files are not on the disk: each
// release goes to stable storage whole, its files under their names, before the save that
// records it.
void tst_queue::releaseSyncedBeforeItsRecord()
{
    ConfigManager::SetCallbackUrl(server->url("/cb").toString());
    const QHash<QString, QByteArray> payloads{{"bin/a.bin", TestEnv::randomBytes(3000, 5)},
                                              {"doc/b.txt", "release 1.0\n"},
                                              {"c.bin", TestEnv::randomBytes(70000, 6)}};
    QHash<QString, QByteArray> md5;
    for (auto it = payloads.cbegin(); it != payloads.cend(); ++it)
        md5.insert(it.key(), TestEnv::md5Hex(it.value()));
    server->setRoute("/files/1/bin/a.bin", Behaviour{}.body(payloads.value("bin/a.bin")));
    server->setRoute("/files/1/doc/b.txt", Behaviour{}.body(payloads.value("doc/b.txt")));
    server->setRoute("/files/2/c.bin", Behaviour{}.body(payloads.value("c.bin")));
    probe->setQueue({entry(1, "1.0", fileList({"bin/a.bin", "doc/b.txt"}, md5)),
                      entry(2, "2.0", fileList({"c.bin"}, md5)), entry(3, "3.0", QJsonArray())});
    QStringList synced;
    probe->watchReleaseSync([&](const QStringList &dirs) {
        const QString release = dirs.join('/');
        const bool recorded = recordKeys(ConfigManager::GetsoftwareVersion()).contains(release);
        synced << QString("%1 %2: %3")
                      .arg(release, recorded ? "recorded" : "not recorded",
                           TestEnv::listTree(install + "/" + release).join(' '));
    });

    StdoutCapture capture;
    probe->downloadNextSoftware();
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("success"), 30000);
    capture.take();

    QCOMPARE(synced, (QStringList{"1/1.0 not recorded: bin/a.bin doc/b.txt", "2/2.0 not recorded: c.bin",
                                  "3/3.0 not recorded: "}));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"1/1.0", "2/2.0", "3/3.0"}));
}

void tst_queue::resume_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("resumed");

    const QString c2 = "sub/dir/c2.bin";
    QTest::newRow("progressing") << "progressing" << "2.0" << c2 << true;
    QTest::newRow("network error") << "NetworkError = 2" << "2.0" << c2 << true;
    QTest::newRow("success") << "success" << "2.0" << c2 << false;
    QTest::newRow("hash error") << "hash_error" << "2.0" << c2 << false;
    QTest::newRow("no state") << "" << "2.0" << c2 << false;
    QTest::newRow("version differs in form") << "progressing" << "2.00" << c2 << false;
    QTest::newRow("file name differs in case") << "progressing" << "2.0" << "sub/dir/C2.bin" << false;
}

void tst_queue::resume()
{
    QFETCH(QString, state);
    QFETCH(QString, version);
    QFETCH(QString, fileName);
    QFETCH(bool, resumed);

    const QByteArray c2 = TestEnv::randomBytes(40, 3);
    QVERIFY(TestEnv::writeFile(install + "/3/software_upgrade.staging/2.0/sub/dir/c2.bin", c2.left(10)));
    ConfigManager::SetDownRecord(version, fileName, state, 10, 3);
    server->setRoute("/files/3/sub/dir/c2.bin", Behaviour{}.holdBack());
    server->setRoute("/files/1/bin/a1.dll", Behaviour{}.holdBack());
    probe->setQueue({entry(1, "1.0", fileList({"bin/a1.dll"})), entry(2, "1.0", fileList({"b1.bin"})),
                      entry(3, "2.0", fileList({"c0.bin", "sub/c1.bin", "sub/dir/c2.bin", "c3.bin"})),
                      entry(4, "1.0", fileList({"d1.bin"}))});

    probe->downloadNextSoftware();

    if (resumed) {
        QTRY_COMPARE(server->requests().size(), 1);
        QCOMPARE(server->requests().first().path, QByteArray("/files/3/sub/dir/c2.bin"));
        QCOMPARE(server->requests().first().header("Range"), QByteArray("bytes=10-"));
        QCOMPARE(queuedIds(probe->queue()), (QList<int>{1, 2, 4, 3}));
        QCOMPARE(pathsOf(probe->queue().last()), (QStringList{"c0.bin", "sub/c1.bin", "c3.bin"}));
        QCOMPARE(pathsOf(probe->queue().first()), QStringList{"bin/a1.dll"});
        QCOMPARE(TestEnv::readFile(install + "/3/software_upgrade.staging/2.0/sub/dir/c2.bin"), c2.left(10));
    } else {
        QTRY_COMPARE(server->requests().size(), 1);
        QCOMPARE(server->requests().first().path, QByteArray("/files/1/bin/a1.dll"));
        QCOMPARE(server->requests().first().header("Range"), QByteArray("bytes=0-"));
        QCOMPARE(queuedIds(probe->queue()), (QList<int>{1, 2, 3, 4}));
        QCOMPARE(pathsOf(probe->queue().first()), QStringList());
        QCOMPARE(pathsOf(probe->queue().at(2)).size(), 4);
        QVERIFY(QFile::exists(install + "/1/software_upgrade.staging/1.0/bin/a1.dll"));
    }
}

// The record names a release whose files are all started: it is stale and goes, and the
// queue is served from its front.
void tst_queue::resumeOfFinishedReleaseDropsRecord()
{
    ConfigManager::SetDownRecord("1.0", "b1.bin", "NetworkError = 2", 10, 2);
    // A key the worker never writes shows whether the file was removed before the next record.
    QSettings(g_breakConfigPath, QSettings::IniFormat).setValue("down/stale", 1);
    server->setRoute("/files/1/a1.bin", Behaviour{}.holdBack());
    probe->setQueue({entry(1, "1.0", fileList({"a1.bin"})), entry(2, "1.0", QJsonArray())});

    probe->downloadNextSoftware();

    QTRY_COMPARE(server->requestsFor("/files/1/a1.bin").size(), 1);
    QCOMPARE(server->requests().first().header("Range"), QByteArray("bytes=0-"));
    const IniText::Map record = ReadIniFile(g_breakConfigPath);
    QVERIFY(!record.contains("down/stale"));
    QCOMPARE(record.value("down/fileName").toString(), QString("a1.bin"));
    QCOMPARE(queuedIds(probe->queue()), (QList<int>{1, 2}));
}

void tst_queue::outcomeWithoutWorker_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expectedStatus");

    QTest::newRow("code 2") << 3 << 2 << QString();
    QTest::newRow("code -2") << 3 << -2 << QString();
    QTest::newRow("break at the limit") << 5 << 0 << "download_error";
    QTest::newRow("success at the limit") << 5 << 1 << "download_error";
    QTest::newRow("failure at the limit") << 5 << -1 << "download_error";
}

void tst_queue::outcomeWithoutWorker()
{
    QFETCH(int, count);
    QFETCH(int, code);
    QFETCH(QString, expectedStatus);

    ConfigManager::SetDownRecord("1.0", "a1.bin", "NetworkError = 2", 10, 1);
    const QByteArray record = TestEnv::readFile(g_breakConfigPath);
    const QList<QJsonObject> queue{entry(1, "1.0", fileList({"a1.bin"}))};
    probe->setQueue(queue);
    probe->downloadRetryCount() = count;

    StdoutCapture capture;
    probe->downloadsoftwareState(code);
    QCOMPARE(capture.take(), QByteArray());

    QCOMPARE(status(), expectedStatus);
    QCOMPARE(probe->queue(), expectedStatus.isEmpty() ? queue : QList<QJsonObject>());
    QCOMPARE(probe->downloadRetryCount(), count);
    // Giving up leaves the resume record for a later cycle.
    QCOMPARE(TestEnv::readFile(g_breakConfigPath), record);
    QVERIFY(server->requests().isEmpty());
}

void tst_queue::cycleEnd_data()
{
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("resumeFile");
    QTest::addColumn<QByteArray>("word");

    QTest::newRow("force flag, resume file") << true << true << QByteArray("force");
    QTest::newRow("resume file") << false << true << QByteArray("Update_Success");
    QTest::newRow("no resume file") << false << false << QByteArray("Update_Success");
}

void tst_queue::cycleEnd()
{
    QFETCH(bool, force);
    QFETCH(bool, resumeFile);
    QFETCH(QByteArray, word);

    if (force)
        ConfigManager::SetForce(true);
    if (resumeFile)
        ConfigManager::SetDownRecord("1.0", "a1.bin", "success", 10, 1);
    probe->downloadRetryCount() = 2;

    StdoutCapture capture;
    probe->downloadsoftwareState(1);
    QCOMPARE(capture.take(), word);

    QCOMPARE(status(), QString("success"));
    QVERIFY(!QFile::exists(g_breakConfigPath));
    QCOMPARE(probe->downloadRetryCount(), 0);
}

void tst_queue::successStartsNextFile()
{
    const QByteArray a1 = TestEnv::randomBytes(3000, 1);
    server->setRoute("/files/1/a1.bin", Behaviour{}.body(a1));
    server->setRoute("/files/1/a2.bin", Behaviour{}.holdBack());
    probe->setQueue({entry(1, "1.0", fileList({"a1.bin", "a2.bin"}, {{"a1.bin", TestEnv::md5Hex(a1)}}))});
    probe->downloadRetryCount() = 3;

    probe->downloadNextSoftware();

    QTRY_COMPARE(server->requestsFor("/files/1/a2.bin").size(), 1);
    QCOMPARE(probe->downloadRetryCount(), 0);
    QCOMPARE(TestEnv::readFile(install + "/1/1.0/a1.bin"), a1);
    QCOMPARE(pathsOf(probe->queue().first()), QStringList());
}

void tst_queue::breakResumes_data()
{
    QTest::addColumn<int>("delivered");
    QTest::addColumn<int>("expectedCount");

    QTest::newRow("break after 64 KiB is free") << 65536 << 4;
    QTest::newRow("break after less than 64 KiB counts") << 65535 << 5;
    QTest::newRow("break without a byte counts") << 0 << 5;
}

void tst_queue::breakResumes()
{
    QFETCH(int, delivered);
    QFETCH(int, expectedCount);

    const QByteArray big = TestEnv::randomBytes(100000, 2);
    server->pushOnce("/files/1/big.bin", Behaviour{}.body(big).dropAfter(delivered));
    server->setRoute("/files/1/big.bin", Behaviour{}.holdBack());
    probe->setQueue({entry(1, "1.0", fileList({"big.bin"}))});
    probe->downloadRetryCount() = 4;

    probe->downloadNextSoftware();

    QTRY_COMPARE(server->requestsFor("/files/1/big.bin").size(), 2);
    QCOMPARE(probe->downloadRetryCount(), expectedCount);
    QCOMPARE(server->requests().at(1).header("Range"), "bytes=" + QByteArray::number(delivered) + "-");
    QCOMPARE(TestEnv::readFile(install + "/1/software_upgrade.staging/1.0/big.bin"), big.left(delivered));
    QCOMPARE(status(), QString());
}

void tst_queue::retryLimit_data()
{
    QTest::addColumn<bool>("sixthSucceeds");
    QTest::newRow("sixth attempt fails") << false;
    QTest::newRow("sixth attempt succeeds") << true;
}

void tst_queue::retryLimit()
{
    QFETCH(bool, sixthSucceeds);

    const QByteArray a1 = TestEnv::randomBytes(500, 4);
    server->pushOnce("/files/1/a1.bin", Behaviour{}.status(404));
    server->setRoute("/files/1/a1.bin", sixthSucceeds ? Behaviour{}.body(a1) : Behaviour{}.status(404));
    ConfigManager::SetCallbackUrl(server->url("/cb").toString());
    probe->setQueue({entry(1, "1.0", fileList({"a1.bin"}, {{"a1.bin", TestEnv::md5Hex(a1)}})),
                      entry(2, "1.0", QJsonArray())});
    probe->downloadRetryCount() = 4;

    probe->downloadNextSoftware();

    QTRY_COMPARE(status(), QString("download_error"));
    QCOMPARE(server->requestsFor("/files/1/a1.bin").size(), 2);
    QVERIFY(probe->queue().isEmpty());
    QCOMPARE(probe->downloadRetryCount(), 5);
    QVERIFY(ConfigManager::GetsoftwareVersion().isEmpty());
    QVERIFY(server->requestsFor("/cb").isEmpty());
    // A file completed by the last attempt stays.
    QCOMPARE(TestEnv::readFile(install + "/1/1.0/a1.bin"), sixthSucceeds ? a1 : QByteArray());
}

// Nothing listens on the file host's port: every attempt breaks without a byte.
void tst_queue::refusedConnectionEndsCycle()
{
    QJsonObject e = entry(1, "1.0", fileList({"a1.bin"}));
    e.insert("url", QString("http://127.0.0.1:%1/files/1/").arg(FakeHttpServer::refusingPort()));
    probe->setQueue({e});

    probe->downloadNextSoftware();

    QTRY_COMPARE(status(), QString("download_error"));
    QVERIFY(probe->queue().isEmpty());
    QVERIFY(ConfigManager::GetsoftwareVersion().isEmpty());
}

// A host that ignores Range and closes every connection after 200 KB of a 1 MB file: each
// attempt starts the file over and brings bytes, but none gets further than the one before.
void tst_queue::rangeIgnoredAndCutShortEndsCycle()
{
    const QByteArray big = TestEnv::randomBytes(1000 * 1000, 6);
    server->setRoute("/files/1/big.bin", Behaviour{}.body(big).ignoreRange().dropAfter(200 * 1000));
    probe->setQueue({entry(1, "1.0", fileList({"big.bin"}, {{"big.bin", TestEnv::md5Hex(big)}}))});
    QSignalSpy outcomes(probe->fileWorker(), &downloadhttp::DownWorkFinished);

    probe->downloadNextSoftware();

    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("download_error"), 30000);
    // The first break moved the file from 0 to 200 KB and is free; the next five count; the
    // attempt they start is the one whose outcome finds the limit.
    QCOMPARE(outcomes.size(), CVersionManager::RetryLimit + 2);
    for (const QList<QVariant> &outcome : outcomes)
        QCOMPARE(outcome.at(0).toInt(), 0);
    QVERIFY(probe->queue().isEmpty());
    QVERIFY(ConfigManager::GetsoftwareVersion().isEmpty());
    QCOMPARE(TestEnv::readFile(install + "/1/software_upgrade.staging/1.0/big.bin"), big.left(200 * 1000));
}

// One cycle that hits the retry limit must not stop the next one in the same process.
void tst_queue::nextCycleAfterRetryLimit()
{
    const QByteArray payload = TestEnv::randomBytes(2000, 5);
    const QJsonObject software = offer(1, "1.0", "", server->url("/rel/policy.json").toString());
    server->setRoute("/svc", Behaviour{}.body(replyText({software}, server->url("/svc").toString(),
                                                        server->url("/cb").toString())));
    const QJsonArray files = fileList({"f.bin"}, {{"f.bin", TestEnv::md5Hex(payload)}});
    server->setRoute("/rel/policy.json", Behaviour{}.body(QJsonDocument(QJsonObject{{"files", files}}).toJson()));
    server->setRoute("/rel/f.bin", Behaviour{}.status(500));
    ConfigManager::SetUrl(server->url("/svc").toString());

    manager->Start("main", 7, install, "prod");
    QTRY_COMPARE(status(), QString("download_error"));
    QCOMPARE(server->requestsFor("/rel/f.bin").size(), 6);
    QVERIFY(server->requestsFor("/cb").isEmpty());

    server->setRoute("/rel/f.bin", Behaviour{}.body(payload));
    StdoutCapture capture;
    QVERIFY(probe->tick());
    const bool finished = QTest::qWaitFor([] { return status() == "success"; }, 10000);
    const QByteArray word = capture.take();

    QVERIFY(finished);
    // Nothing was installed before, so the first run set the force flag.
    QCOMPARE(word, QByteArray("force"));
    QCOMPARE(server->requestsFor("/svc").size(), 2);
    QCOMPARE(server->requestsFor("/rel/f.bin").size(), 7);
    QCOMPARE(TestEnv::readFile(install + "/1/1.0/f.bin"), payload);
    QCOMPARE(server->requestsFor("/cb").size(), 1);
    QCOMPARE(server->requestsFor("/cb").first().body, reportBody(100));
    QCOMPARE(ConfigManager::GetsoftwareVersion().value("versions").toArray().size(), 1);
}

void tst_queue::policyDigestAndSize_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QByteArray>("sha256Of"); // what the policy's SHA-256 is the digest of
    QTest::addColumn<bool>("installed");

    const QByteArray payload = TestEnv::randomBytes(3000, 6);
    QTest::newRow("as the policy says") << payload << payload << true;
    QTest::newRow("SHA-256 of another file") << payload << QByteArray("another file") << false;
    QTest::newRow("longer than its size") << payload + "x" << payload << false;
}

// A policy's "sha256" and "size" go with each file to the worker. Here a file interrupted in
// an earlier run is continued from the resume record, and its SHA-256 still covers the bytes
// that run left; a file that does not match is never recorded.
void tst_queue::policyDigestAndSize()
{
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, sha256Of);
    QFETCH(bool, installed);

    const QByteArray payload = TestEnv::randomBytes(3000, 6);
    const QJsonObject file{{"path", "f.bin"}, {"md5", QString::fromLatin1(TestEnv::md5Hex(payload))},
                           {"sha256", QString::fromLatin1(TestEnv::sha256Hex(sha256Of))}, {"size", payload.size()}};
    QVERIFY(TestEnv::writeFile(install + "/1/1.0/f.bin", payload.left(1000)));
    ConfigManager::SetDownRecord("1.0", "f.bin", "progressing", 1000, 1);
    server->setRoute("/files/1/f.bin", Behaviour{}.body(served));
    ConfigManager::SetCallbackUrl(server->url("/cb").toString());
    probe->setQueue({entry(1, "1.0", QJsonArray{file})});
    StdoutCapture capture;

    probe->downloadNextSoftware();

    QTRY_COMPARE(status(), QString(installed ? "success" : "download_error"));
    QCOMPARE(capture.take(), QByteArray(installed ? "Update_Success" : ""));
    QCOMPARE(server->requestsFor("/files/1/f.bin").first().header("Range"), QByteArray("bytes=1000-"));
    QCOMPARE(ConfigManager::GetsoftwareVersion().value("versions").toArray().size(), installed ? 1 : 0);
    QCOMPARE(server->requestsFor("/cb").size(), installed ? 1 : 0);
    if (installed)
        QCOMPARE(TestEnv::readFile(install + "/1/1.0/f.bin"), payload);
}

void tst_queue::unsizedFileIsBounded_data()
{
    QTest::addColumn<QJsonValue>("size"); // undefined: the policy gives none
    QTest::newRow("no size") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("a size given as text") << QJsonValue("1024");
}

// Where the policy gives no size it can hold a file to, a host could send one file without
// end; the agent's ceiling ends it instead.
void tst_queue::unsizedFileIsBounded()
{
    QFETCH(QJsonValue, size);
    manager->setUnsizedFileLimit(256 * 1024);
    QJsonObject file{{"path", "f.bin"}, {"md5", ""}};
    if (!size.isUndefined())
        file.insert("size", size);
    server->setRoute("/files/1/f.bin", Behaviour{}.endless());
    probe->setQueue({entry(1, "1.0", QJsonArray{file})});
    probe->downloadRetryCount() = 4; // the last attempt
    LogCapture log;

    probe->downloadNextSoftware();

    QTRY_COMPARE(status(), QString("download_error"));
    QVERIFY(log.count("the file grows beyond its bound of 262144 bytes") > 0);
    QVERIFY(QFileInfo(install + "/1/1.0/f.bin").size() <= 256 * 1024);
    QVERIFY(ConfigManager::GetsoftwareVersion().isEmpty());
}

void tst_queue::fileAddressIsEncoded_data()
{
    QTest::addColumn<QString>("path");          // as the policy lists it
    QTest::addColumn<QByteArray>("requested");  // the request target's path below the base

    QTest::newRow("plain") << "bin/core.dll" << QByteArray("bin/core.dll");
    QTest::newRow("URL delimiters") << "a b#c?d%e;f.txt" << QByteArray("a%20b%23c%3Fd%25e%3Bf.txt");
    QTest::newRow("non-ASCII and spaces")
        << QString::fromUtf8("docs/r\u00e9sum\u00e9 \u540d/\u00fc.txt")
        << QByteArray("docs/r%C3%A9sum%C3%A9%20%E5%90%8D/%C3%BC.txt");
    QTest::newRow("reserved sub-delimiters") << "x+y&z=1,2!'()*$@.bin" << QByteArray("x%2By%26z%3D1%2C2%21%27%28%29%2A%24%40.bin");
}

// The host is asked for exactly the file the policy names; the release directory and the
// resume record keep the name itself.
void tst_queue::fileAddressIsEncoded()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, requested);
    server->setRoute("/files/1/" + requested, Behaviour{}.holdBack());
    probe->setQueue({entry(1, "1.0", fileList({path}))});

    probe->downloadNextSoftware();

    QTRY_COMPARE(server->requests().size(), 1);
    QCOMPARE(server->requests().first().path, "/files/1/" + requested);
    QCOMPARE(ConfigManager::GetDownRecord().fileName, path);
    QVERIFY(QFileInfo::exists(install + "/1/software_upgrade.staging/1.0/" + path));
}

// Every other test sets a short stall limit of its own; this one looks at the limit on the
// request the agent's own file worker sends.
void tst_queue::shippedStallLimit()
{
    server->setRoute("/files/1/a1.bin", Behaviour{}.holdBack());
    probe->setQueue({entry(1, "1.0", fileList({"a1.bin"}))});

    probe->downloadNextSoftware();

    const auto replies = probe->fileWorker()->findChildren<QNetworkReply *>();
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies.first()->request().transferTimeout(), 60000);
}

void tst_queue::plantedLinkIsNotWrittenThrough_data()
{
    QTest::addColumn<QString>("link"); // below the install directory
    QTest::newRow("item directory") << "1";
    QTest::newRow("the file") << "1/1.0/bin/a1.bin";
}

// The queue keeps its files inside the install directory: a link planted there fails the
// file until the cycle gives up, and nothing reaches what the link leads to.
void tst_queue::plantedLinkIsNotWrittenThrough()
{
    QFETCH(QString, link);
    const QByteArray a1 = TestEnv::randomBytes(500, 4);
    server->setRoute("/files/1/bin/a1.bin", Behaviour{}.body(a1));
    const QString at = install + "/" + link;
    QVERIFY(QDir().mkpath(QFileInfo(at).path()));
    QVERIFY(QFile::link(link.endsWith(".bin") ? sandbox->outside + "/keep.txt" : sandbox->outside, at));
    probe->setQueue({entry(1, "1.0", fileList({"bin/a1.bin"}, {{"bin/a1.bin", TestEnv::md5Hex(a1)}}))});

    probe->downloadNextSoftware();

    QTRY_COMPARE(status(), QString("download_error"));
    QVERIFY(server->requestsFor("/files/1/bin/a1.bin").isEmpty());
    QCOMPARE(ConfigManager::GetDownRecord().state, QString("open_file_fail"));
    QVERIFY(ConfigManager::GetsoftwareVersion().isEmpty());
    QCOMPARE(TestEnv::listTree(sandbox->outside), QStringList{"keep.txt"});
    QCOMPARE(TestEnv::readFile(sandbox->outside + "/keep.txt"), QByteArray("sentinel"));
}

namespace {

// Waits for the update cycle under way to end, and returns the status it ended with (the
// status it still has when it does not end).
QString endOfCycle()
{
    const QStringList ends{"success", "download_error", "policy_download_error"};
    return QTest::qWaitFor([&] { return ends.contains(status()); }, 30000) ? status() : "not ended: " + status();
}

} // namespace

void tst_queue::cycleInstallsRelease_data()
{
    QTest::addColumn<QString>("form"); // the install directory as the client names it; the working directory is install
    QTest::newRow("absolute") << "<install>";
    QTest::newRow("trailing /") << "<install>/";
    QTest::newRow(".") << ".";
    QTest::newRow("./") << "./";
}

// A whole cycle, from the version query to the report, puts the release in the same place
// however the install directory was named.
void tst_queue::cycleInstallsRelease()
{
    QFETCH(QString, form);
    form.replace("<install>", install);
    const QByteArray payload = TestEnv::randomBytes(2000, 7);
    serveRelease("1.0", 100, payload);
    ConfigManager::SetUrl(server->url("/svc").toString());
    QVERIFY(QDir::setCurrent(install));

    StdoutCapture capture;
    manager->Start("main", 7, form, "prod");
    const QString ended = endOfCycle();
    const QByteArray word = capture.take();
    QCOMPARE(ended, QString("success"));
    // Nothing was installed before, so the cycle set the force flag.
    QCOMPARE(word, QByteArray("force"));

    QCOMPARE(TestEnv::readFile(install + "/1/1.0/bin/a.bin"), payload);
    QCOMPARE(ConfigManager::GetsoftwareVersion().value("versions").toArray().size(), 1);
    QCOMPARE(server->requestsFor("/cb").size(), 1);
    QCOMPARE(server->requestsFor("/cb").first().body, reportBody(100));
    // Neither the policy's staging directory nor the release's outlives the cycle, empty
    // or not.
    const QStringList left = stagingDirs(install);
    QVERIFY2(left.isEmpty(), qPrintable("left behind: " + left.join(", ")));
}

// Directories checked in one cycle are not trusted in the next: a link put in place of the
// item directory between two cycles of one agent fails the next release's file.
void tst_queue::linkPlantedBetweenCycles()
{
    const QByteArray first = TestEnv::randomBytes(2000, 7);
    serveRelease("1.0", 100, first);
    ConfigManager::SetUrl(server->url("/svc").toString());
    StdoutCapture firstCapture;
    manager->Start("main", 7, install, "prod");
    QString ended = endOfCycle();
    firstCapture.take();
    QCOMPARE(ended, QString("success"));
    QCOMPARE(TestEnv::readFile(install + "/1/1.0/bin/a.bin"), first);

    QVERIFY(QDir(install + "/1").removeRecursively());
    QVERIFY(QFile::link(sandbox->outside, install + "/1"));
    serveRelease("2.0", 200, TestEnv::randomBytes(2000, 8));
    ConfigManager::SetUpdateStatus(QString());
    StdoutCapture secondCapture;
    QVERIFY(probe->tick());
    ended = endOfCycle();
    const QByteArray word = secondCapture.take();
    QCOMPARE(ended, QString("download_error"));
    QCOMPARE(word, QByteArray());

    QCOMPARE(server->requestsFor("/svc").size(), 2);
    QVERIFY(server->requestsFor("/rel/2.0/bin/a.bin").isEmpty());
    QCOMPARE(TestEnv::listTree(sandbox->outside), QStringList{"keep.txt"});
    QCOMPARE(TestEnv::readFile(sandbox->outside + "/keep.txt"), QByteArray("sentinel"));
    QVERIFY(QFileInfo(install + "/1").isSymLink());
    QCOMPARE(server->requestsFor("/cb").size(), 1);
}

// A host that sends one byte per connection: every attempt moves the file forward, none by
// enough to be free, so the cycle ends at the retry limit instead of asking for ever.
void tst_queue::dripHostEndsCycle()
{
    const QByteArray big = TestEnv::randomBytes(100000, 7);
    server->setRoute("/files/1/big.bin", Behaviour{}.body(big).dropAfter(1));
    probe->setQueue({entry(1, "1.0", fileList({"big.bin"}, {{"big.bin", TestEnv::md5Hex(big)}}))});

    probe->downloadNextSoftware();

    QTRY_COMPARE(status(), QString("download_error"));
    const QList<FakeHttpServer::Request> requests = server->requestsFor("/files/1/big.bin");
    QCOMPARE(requests.size(), CVersionManager::RetryLimit + 1);
    for (int i = 0; i < requests.size(); ++i)
        QCOMPARE(requests.at(i).header("Range"), "bytes=" + QByteArray::number(i) + "-");
    QVERIFY(probe->queue().isEmpty());
    QVERIFY(ConfigManager::GetsoftwareVersion().isEmpty());
}

// Breaks in a row wait longer each time: the first wait, doubled up to the ceiling, each
// with up to a quarter more; nothing is asked while the wait runs.
void tst_queue::backoffGrows()
{
    manager->setRetryBackoff(100, 400);
    server->setRoute("/files/1/f.bin", Behaviour{}.body(TestEnv::randomBytes(1000, 8)).dropAfter(0));
    probe->setQueue({entry(1, "1.0", fileList({"f.bin"}))});
    LogCapture log;

    probe->downloadNextSoftware();
    QTRY_COMPARE(log.count("resuming in"), 1);
    // The first wait is at least 100 ms: the next attempt has not gone out yet.
    QCOMPARE(server->requestsFor("/files/1/f.bin").size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("download_error"), 20000);

    QList<int> waits;
    static const QRegularExpression pattern("^resuming in (\\d+) ms$");
    for (const QString &message : log.messages()) {
        const QRegularExpressionMatch match = pattern.match(message);
        if (match.hasMatch())
            waits << match.captured(1).toInt();
    }
    QCOMPARE(waits.size(), CVersionManager::RetryLimit);
    const QList<int> nominal{100, 200, 400, 400, 400};
    for (int i = 0; i < waits.size(); ++i) {
        QVERIFY2(waits.at(i) >= nominal.at(i) && waits.at(i) < nominal.at(i) * 5 / 4,
                 qPrintable(QString("wait %1: %2 ms").arg(i + 1).arg(waits.at(i))));
    }
}

void tst_queue::attemptBounds_data()
{
    QTest::addColumn<int>("perFile");
    QTest::addColumn<int>("perCycle");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("result");

    // Three files, each sent 70,000 bytes per connection: two free breaks, then complete.
    QTest::newRow("within both bounds") << 2 << 6 << 9 << "success";
    QTest::newRow("past the bound for a file") << 1 << 100 << 2 << "download_error";
    QTest::newRow("past the bound for the cycle") << 10 << 5 << 8 << "download_error";
}

// Breaks that bring enough are free of the retry limit, but not of the bounds per file and
// per cycle: a host that sends a little per connection cannot hold the cycle for ever.
void tst_queue::attemptBounds()
{
    QFETCH(int, perFile);
    QFETCH(int, perCycle);
    QFETCH(int, requests);
    QFETCH(QString, result);
    manager->setAttemptBounds(perFile, perCycle);
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        const QString name = QString("f%1.bin").arg(i);
        names << name;
        server->setRoute("/files/1/" + name.toLatin1(),
                         Behaviour{}.body(TestEnv::randomBytes(210000, quint32(30 + i))).dropAfter(70000));
    }
    probe->setQueue({entry(1, "1.0", fileList(names))});
    StdoutCapture capture;

    probe->downloadNextSoftware();

    QTRY_COMPARE_WITH_TIMEOUT(status(), result, 20000);
    int sent = 0;
    for (const QString &name : names)
        sent += server->requestsFor("/files/1/" + name.toLatin1()).size();
    QCOMPARE(sent, requests);
    QCOMPARE(probe->downloadRetryCount(), 0);
    QVERIFY(probe->queue().isEmpty());
}

QTEST_GUILESS_MAIN(tst_queue)
#include "tst_queue.moc"
