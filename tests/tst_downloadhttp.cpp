// The download worker against a local file host that misbehaves on request. After every
// attempt the worker must leave exactly what the next attempt (or the next run of the
// agent) builds on: one outcome, the resume state word, the bytes on disk and the
// recorded offset.

#include "configmanager.h"
#include "download/downloadhttp.h"
#include "download/stagedtarget.h"
#include "fakehttpserver.h"
#include "filesizelimit.h"
#include "linkswapper.h"
#include "logcapture.h"
#include "platform.h"
#include "sandboxfixture.h"
#include "testenv.h"
#include "workerrun.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using B = FakeHttpServer::Behaviour;

const QByteArray FilePath = "/files/app.bin";

// The job the queue gives the file worker; the last three keys only feed the resume record.
QJsonObject makeJob(const QString &target, const QString &url, const QString &md5)
{
    return QJsonObject{{"path", target},
                       {"url", url},
                       {"md5", md5},
                       {"version", "1.2.3"},
                       {"file", "bin/app.bin"},
                       {"softwareId", 7}};
}

QString digestIn(const QString &form, const QByteArray &data)
{
    if (form == "none")
        return QString();
    const QString hex = QString::fromLatin1(TestEnv::md5Hex(data));
    return form == "upper" ? hex.toUpper() : hex;
}

// What the host serves in the fault table, and the digest the job expects of it.
QByteArray faultPayload()
{
    return TestEnv::randomBytes(200000, 1);
}

QByteArray shortPayload()
{
    return TestEnv::randomBytes(2000, 6);
}

QByteArray flippedFirstByte(QByteArray data)
{
    data[0] = char(data.at(0) ^ 0xFF);
    return data;
}

constexpr int OutcomeTimeoutMs = WorkerRun::OutcomeTimeoutMs;

} // namespace

class tst_downloadhttp : public SandboxFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void faults_data();
    void faults();
    void presentFileIsNotFetched_data();
    void presentFileIsNotFetched();
    void strongerDigest_data();
    void strongerDigest();
    void restart_data();
    void restart();
    void resumeOffsetMeetsFile_data();
    void resumeOffsetMeetsFile();
    void cutShortNearTheEnd();
    void targetPaths_data();
    void targetPaths();
    void unopenableTarget();
    void linksAreNeverFollowed_data();
    void linksAreNeverFollowed();
    void partialAtTheTargetsName_data();
    void partialAtTheTargetsName();
    void swapsDuringDownloadsNeverLeadOutside();
    void onlyHttpAddresses_data();
    void onlyHttpAddresses();
    void emptyFile_data();
    void emptyFile();
    void failuresAreLogged_data();
    void failuresAreLogged();
    void writeFailureSaysWhy();
    void sizeLimit_data();
    void sizeLimit();
    void minimumRate_data();
    void minimumRate();
    void resumeRecordIsWrittenWhole();
    void progressIsRecordedWhileTransferring_data();
    void progressIsRecordedWhileTransferring();
    void fileMD5_data();
    void fileMD5();

private:
    QString target() const { return sandbox->install + "/sw/1.2.3/bin/app.bin"; }
    // Where the worker holds the bytes of a file it has not finished.
    QString staged() const { return StagedTarget::stagedPathFor(QString(), target()); }
    QString fileUrl() const { return server->url(QString::fromLatin1(FilePath)).toString(); }
};

void tst_downloadhttp::init()
{
    setUpSandbox();
}

void tst_downloadhttp::cleanup()
{
    tearDownSandbox();
}

void tst_downloadhttp::faults_data()
{
    QTest::addColumn<FakeHttpServer::Behaviour>("behaviour");
    QTest::addColumn<QString>("md5Form");   // "lower", "upper" or "none"
    QTest::addColumn<QByteArray>("held");   // already on disk before the attempt; empty: no file
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<QByteArray>("range");  // the Range header the host must see
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QByteArray>("disk");
    QTest::addColumn<quint64>("storedPos");

    const QByteArray payload = faultPayload();
    const quint64 size = quint64(payload.size());
    const QByteArray head = payload.left(50000);
    const QByteArray wrongHead = TestEnv::randomBytes(50000, 2);
    const QByteArray page = "<html><body><h1>404 Not Found</h1></body></html>";

    QTest::newRow("complete")
        << B().body(payload) << "lower" << QByteArray() << quint64(0) << QByteArray("bytes=0-")
        << 1 << "success" << payload << size;
    QTest::newRow("complete, upper-case digest")
        << B().body(payload) << "upper" << QByteArray() << quint64(0) << QByteArray("bytes=0-")
        << 1 << "success" << payload << size;
    QTest::newRow("resumed from held bytes")
        << B().body(payload) << "lower" << head << quint64(50000) << QByteArray("bytes=50000-")
        << 1 << "success" << payload << size;
    // The digest covers the whole file, so bad bytes from an earlier attempt are caught.
    QTest::newRow("resumed onto wrong held bytes")
        << B().body(payload) << "lower" << wrongHead << quint64(50000) << QByteArray("bytes=50000-")
        << -1 << "hash_error" << wrongHead + payload.mid(50000) << size;
    QTest::newRow("connection dropped")
        << B().body(payload).dropAfter(70000) << "lower" << QByteArray() << quint64(0)
        << QByteArray("bytes=0-") << 0 << "NetworkError = 2" << payload.left(70000) << quint64(70000);
    QTest::newRow("connection dropped while resuming")
        << B().body(payload).dropAfter(30000) << "lower" << head << quint64(50000)
        << QByteArray("bytes=50000-") << 0 << "NetworkError = 2" << payload.left(80000) << quint64(80000);
    QTest::newRow("range ignored")
        << B().body(payload).ignoreRange() << "lower" << head << quint64(50000)
        << QByteArray("bytes=50000-") << 1 << "success" << payload << size;
    // Without a digest nothing else would notice a body written at the wrong place.
    QTest::newRow("range ignored, no digest")
        << B().body(payload).ignoreRange() << "none" << head << quint64(50000)
        << QByteArray("bytes=50000-") << 1 << "success" << payload << size;
    QTest::newRow("404 with a page")
        << B().status(404).body(page).header("Content-Type", "text/html") << "lower" << QByteArray()
        << quint64(0) << QByteArray("bytes=0-") << -1 << "NetworkError = 203" << QByteArray() << quint64(0);
    // Redirects are not followed: without a digest the answer must still not count as the file.
    QTest::newRow("redirect, no digest")
        << B().status(302).body(page).header("Location", "/elsewhere") << "none" << QByteArray()
        << quint64(0) << QByteArray("bytes=0-") << -1 << "NetworkError = 399" << QByteArray() << quint64(0);
    // Read without end, an error page would hold the attempt for as long as the host sends.
    QTest::newRow("500 whose page has no end")
        << B().status(500).endless() << "lower" << QByteArray() << quint64(0) << QByteArray("bytes=0-")
        << -1 << "NetworkError = 399" << QByteArray() << quint64(0);
    // Slow enough that no single read passes the bound: only the running count of what was
    // dropped ends the attempt, since bytes keep coming and the silence limit never fires.
    QTest::newRow("500 whose page trickles without end")
        << B().status(500).trickle(16 * 1024, 5) << "lower" << QByteArray() << quint64(0)
        << QByteArray("bytes=0-") << -1 << "NetworkError = 399" << QByteArray() << quint64(0);
    QTest::newRow("500 while resuming")
        << B().status(500).body(page).header("Content-Type", "text/html") << "lower" << head
        << quint64(50000) << QByteArray("bytes=50000-") << -1 << "NetworkError = 401" << head << quint64(50000);
    QTest::newRow("corrupt bytes")
        << B().body(payload).corrupt() << "lower" << QByteArray() << quint64(0) << QByteArray("bytes=0-")
        << -1 << "hash_error" << flippedFirstByte(payload) << size;
    QTest::newRow("Content-Range after the offset")
        << B().body(payload).wrongContentRange(7) << "lower" << head << quint64(50000)
        << QByteArray("bytes=50000-") << -1 << "NetworkError = 399" << head << quint64(50000);
    QTest::newRow("Content-Range before the offset")
        << B().body(payload).wrongContentRange(-7) << "none" << head << quint64(50000)
        << QByteArray("bytes=50000-") << -1 << "NetworkError = 399" << head << quint64(50000);
    QTest::newRow("stall")
        << B().body(payload).stallAfter(60000) << "lower" << QByteArray() << quint64(0)
        << QByteArray("bytes=0-") << 0 << "NetworkError = 5" << payload.left(60000) << quint64(60000);
}

void tst_downloadhttp::faults()
{
    QFETCH(FakeHttpServer::Behaviour, behaviour);
    QFETCH(QString, md5Form);
    QFETCH(QByteArray, held);
    QFETCH(quint64, offset);
    QFETCH(QByteArray, range);
    QFETCH(int, outcome);
    QFETCH(QString, state);
    QFETCH(QByteArray, disk);
    QFETCH(quint64, storedPos);

    const QByteArray payload = faultPayload();
    if (!held.isEmpty())
        QVERIFY(TestEnv::writeFile(staged(), held));
    server->setRoute(FilePath, behaviour);

    WorkerRun run;
    if (behaviour.stallAfterBytes >= 0)
        run.worker.setStallTimeout(300);
    QJsonObject job = makeJob(target(), fileUrl(), digestIn(md5Form, payload));
    QVERIFY(run.start(job, offset));

    QCOMPARE(run.outcome(), outcome);
    if (behaviour.trickleBytes > 0) {
        // Cut off at the bound, give or take what was in flight.
        QVERIFY2(server->endlessBytesSent() < 2 * downloadhttp::ErrorBodyLimit,
                 qPrintable(QString::number(server->endlessBytesSent())));
    }
    QCOMPARE(ConfigManager::GetDownRecord().state, state);
    QVERIFY(run.single());

    QCOMPARE(ConfigManager::GetDownRecord().startPos, storedPos);
    // Checked bytes take the target's name; any other stay in the staging file, and a
    // failed attempt that holds nothing leaves no empty file behind.
    const QString holder = outcome == 1 ? target() : staged();
    QVERIFY(!QFileInfo::exists(outcome == 1 ? staged() : target()));
    QCOMPARE(QFileInfo::exists(holder), !disk.isEmpty() || outcome == 1);
    QCOMPARE(QFileInfo(holder).size(), qint64(disk.size()));
    QVERIFY(TestEnv::readFile(holder) == disk);

    const auto requests = server->requestsFor(FilePath);
    QVERIFY(!requests.isEmpty());
    // After a connection closed mid-body the network layer may send the same GET once more on
    // its own; the worker has let go of that reply by then and reads nothing of its answer.
    if (behaviour.dropAfterBytes < 0)
        QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("Range"), range);
    QCOMPARE(requests.first().header("Referer"), QByteArray(REFERER_HOST));

    // A worker fetches thousands of files; it must not keep their replies.
    QTRY_COMPARE(run.worker.findChildren<QNetworkReply *>().size(), 0);
}

void tst_downloadhttp::presentFileIsNotFetched_data()
{
    QTest::addColumn<QString>("md5Form");
    QTest::newRow("lower-case digest") << "lower";
    QTest::newRow("upper-case digest") << "upper";
}

void tst_downloadhttp::presentFileIsNotFetched()
{
    QFETCH(QString, md5Form);
    const QByteArray payload = TestEnv::randomBytes(5000, 4);
    QVERIFY(TestEnv::writeFile(target(), payload));
    server->setRoute(FilePath, B().body(payload));

    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), digestIn(md5Form, payload));
    QVERIFY(run.start(job));
    // Delivered through the event loop, so a run of present files does not nest calls.
    QCOMPARE(run.outcomes.count(), 0);

    QCOMPARE(run.outcome(), 1);
    QVERIFY(run.single());

    QVERIFY(server->requests().isEmpty());
    QVERIFY(!QFile::exists(g_breakConfigPath));
    QVERIFY(TestEnv::readFile(target()) == payload);
}

void tst_downloadhttp::strongerDigest_data()
{
    QTest::addColumn<QString>("md5");
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<QByteArray>("held");   // already on disk before the attempt
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("requests");      // 0: the file on disk was taken as it is
    QTest::addColumn<QString>("logged");    // the reason of a failure

    const QByteArray payload = faultPayload();
    const QString md5 = QString::fromLatin1(TestEnv::md5Hex(payload));
    const QString sha256 = QString::fromLatin1(TestEnv::sha256Hex(payload));
    const QString otherSha256 = QString::fromLatin1(TestEnv::sha256Hex("other"));
    const QString otherMd5 = QString::fromLatin1(TestEnv::md5Hex("other"));
    const QByteArray head = payload.left(50000);
    const QByteArray wrongHead = TestEnv::randomBytes(50000, 2);
    const QString shaDiffers = "the file's SHA-256 is " + sha256 + ", not " + otherSha256;

    QTest::newRow("sha256 alone") << QString() << sha256 << QByteArray() << quint64(0) << 1 << 1 << QString();
    QTest::newRow("both, sha256 in upper case") << md5 << sha256.toUpper() << QByteArray() << quint64(0) << 1 << 1
                                                << QString();
    QTest::newRow("sha256 differs") << QString() << otherSha256 << QByteArray() << quint64(0) << -1 << 1
                                    << shaDiffers;
    QTest::newRow("md5 agrees, sha256 differs") << md5 << otherSha256 << QByteArray() << quint64(0) << -1 << 1
                                                << shaDiffers;
    QTest::newRow("sha256 agrees, md5 differs") << otherMd5 << sha256 << QByteArray() << quint64(0) << -1 << 1
                                                << "the file's digest is " + md5 + ", not " + otherMd5;
    // A restart of the agent: the held bytes are read once, and the digest goes on from them.
    QTest::newRow("resumed: the held bytes count") << QString() << sha256 << head << quint64(50000) << 1 << 1
                                                   << QString();
    QTest::newRow("resumed onto wrong held bytes") << QString() << sha256 << wrongHead << quint64(50000) << -1 << 1
                                                   << "the file's SHA-256 is ";
    // Held bytes past the recorded offset (a record that lagged): the digests of the whole
    // file go on from those of the prefix, and the file resumes at the offset.
    QTest::newRow("resumed: held beyond the offset") << md5 << sha256 << payload.left(60000) << quint64(50000) << 1
                                                     << 1 << QString();
    QTest::newRow("present beyond the offset") << md5 << sha256 << payload << quint64(50000) << 1 << 0 << QString();
    QTest::newRow("present with both digests") << md5 << sha256 << payload << quint64(0) << 1 << 0 << QString();
    QTest::newRow("present by md5 alone is not present") << md5 << otherSha256 << payload << quint64(0) << -1 << 1
                                                         << shaDiffers;
}

// A job may give a SHA-256 beside the MD5: the file must match it as well, whether it was
// fetched whole, resumed from held bytes or found on disk.
void tst_downloadhttp::strongerDigest()
{
    QFETCH(QString, md5);
    QFETCH(QString, sha256);
    QFETCH(QByteArray, held);
    QFETCH(quint64, offset);
    QFETCH(int, outcome);
    QFETCH(int, requests);
    QFETCH(QString, logged);

    if (!held.isEmpty())
        QVERIFY(TestEnv::writeFile(offset > 0 && requests > 0 ? staged() : target(), held));
    server->setRoute(FilePath, B().body(faultPayload()));

    LogCapture log;
    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), md5);
    job.insert("sha256", sha256);
    QVERIFY(run.start(job, offset));

    QCOMPARE(run.outcome(), outcome);
    QVERIFY(run.single());
    QCOMPARE(server->requestsFor(FilePath).size(), requests);
    if (requests > 0)
        QCOMPARE(ConfigManager::GetDownRecord().state, QString(outcome == 1 ? "success" : "hash_error"));
    if (!logged.isEmpty())
        QCOMPARE(log.count(logged), 1);
}

void tst_downloadhttp::restart_data()
{
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QByteArray>("secondRange");
    QTest::newRow("Restart(true) continues after the held bytes") << true << QByteArray("bytes=70000-");
    QTest::newRow("Restart(false) fetches the whole file") << false << QByteArray("bytes=0-");
}

void tst_downloadhttp::restart()
{
    QFETCH(bool, resume);
    QFETCH(QByteArray, secondRange);

    const QByteArray payload = TestEnv::randomBytes(200000, 5);
    server->pushOnce(FilePath, B().body(payload).stallAfter(70000));
    server->setRoute(FilePath, B().body(payload));

    WorkerRun run;
    run.worker.setStallTimeout(300);
    // Restart from inside the outcome, the way the update manager does it.
    bool restarted = false;
    connect(&run.worker, &downloadhttp::DownWorkFinished, this, [&](int) {
        if (!restarted) {
            restarted = true;
            run.worker.Restart(resume);
        }
    });
    QJsonObject job = makeJob(target(), fileUrl(), digestIn("lower", payload));
    job.insert("sha256", QString::fromLatin1(TestEnv::sha256Hex(payload)));
    QVERIFY(run.start(job));

    QCOMPARE(run.outcome(1), 1);
    QVERIFY(!run.outcomes.wait(WorkerRun::NoSecondOutcomeMs));
    QCOMPARE(run.outcomes.count(), 2);
    QCOMPARE(run.outcome(0), 0);

    const auto requests = server->requestsFor(FilePath);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(1).header("Range"), secondRange);
    QVERIFY(TestEnv::readFile(target()) == payload);
    QCOMPARE(ConfigManager::GetDownRecord().state, QString("success"));
    QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(payload.size()));
}

void tst_downloadhttp::resumeOffsetMeetsFile_data()
{
    QTest::addColumn<QByteArray>("onDisk");
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<quint64>("recordedAtStart");

    const QByteArray payload = shortPayload();
    // The record lagged behind: what follows the offset was never counted, and here it is
    // longer than the real file, so only cutting it leaves the right bytes.
    QTest::newRow("bytes beyond the offset are cut")
        << payload.left(1000) + TestEnv::randomBytes(2000, 7) << quint64(1000) << QByteArray("bytes=1000-")
        << quint64(1000);
    QTest::newRow("file shorter than the offset continues from its size")
        << payload.left(500) << quint64(1000) << QByteArray("bytes=500-") << quint64(500);
    QTest::newRow("no file starts at 0") << QByteArray() << quint64(1000) << QByteArray("bytes=0-") << quint64(0);
}

void tst_downloadhttp::resumeOffsetMeetsFile()
{
    QFETCH(QByteArray, onDisk);
    QFETCH(quint64, offset);
    QFETCH(QByteArray, range);
    QFETCH(quint64, recordedAtStart);

    const QByteArray payload = shortPayload();
    if (!onDisk.isEmpty())
        QVERIFY(TestEnv::writeFile(staged(), onDisk));
    server->setRoute(FilePath, B().body(payload));

    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), digestIn("lower", payload));
    QVERIFY(run.start(job, offset));
    QCOMPARE(ConfigManager::GetDownRecord().startPos, recordedAtStart);

    QCOMPARE(run.outcome(), 1);
    QVERIFY(run.single());
    QCOMPARE(server->requestsFor(FilePath).first().header("Range"), range);
    QCOMPARE(QFileInfo(target()).size(), qint64(payload.size()));
    QVERIFY(TestEnv::readFile(target()) == payload);
}

// A resume from further in than the bytes still to come (150000 held, 50000 to come), cut
// short after 20000: the file then holds more (170000) than the answer announced, so only
// the bytes of this answer tell that its body is short. Without a digest nothing else would.
void tst_downloadhttp::cutShortNearTheEnd()
{
    const QByteArray payload = faultPayload();
    server->setRoute(FilePath, B().body(payload).dropAfter(20000));
    // The network layer reports such a cut as an error only some of the time, and ends the
    // reply as if complete otherwise; a few rounds make sure the second way is taken.
    for (int round = 0; round < 10; ++round) {
        QVERIFY(TestEnv::writeFile(staged(), payload.left(150000)));
        WorkerRun run;
        QJsonObject job = makeJob(target(), fileUrl(), QString());
        QVERIFY(run.start(job, 150000));
        QCOMPARE(run.outcome(), 0);
        QCOMPARE(ConfigManager::GetDownRecord().state, QString("NetworkError = 2"));
        QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(170000));
        QVERIFY(TestEnv::readFile(staged()) == payload.left(170000));
    }
}

void tst_downloadhttp::targetPaths_data()
{
    QTest::addColumn<QString>("path");     // appended to the test's base directory
    QTest::addColumn<QString>("urlPath");  // appended to the host address
    QTest::addColumn<QString>("landsAt");  // relative to the base directory

    QTest::newRow("missing directories are created")
        << "/a/b/c/app.bin" << "/files/app.bin" << "a/b/c/app.bin";
    QTest::newRow("backslashes") << "\\win\\style\\app.bin" << "\\files\\app.bin" << "win/style/app.bin";
    QTest::newRow("doubled slashes") << "//twice//over//app.bin" << "/files/app.bin" << "twice/over/app.bin";
    QTest::newRow("file named like a directory above it")
        << "/app.bin/v1/app.bin" << "/files/app.bin" << "app.bin/v1/app.bin";
}

void tst_downloadhttp::targetPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, urlPath);
    QFETCH(QString, landsAt);

    const QByteArray payload = TestEnv::randomBytes(3000, 8);
    server->setRoute(FilePath, B().body(payload));
    const QString base = sandbox->install + "/t";

    WorkerRun run;
    QJsonObject job = makeJob(base + path, server->url().toString() + urlPath, digestIn("lower", payload));
    QVERIFY(run.start(job, 0, false));

    QCOMPARE(run.outcome(), 1);
    QVERIFY(run.single());
    QCOMPARE(TestEnv::listTree(base), QStringList{landsAt});
    QVERIFY(TestEnv::readFile(base + "/" + landsAt) == payload);
    QCOMPARE(server->requestsFor(FilePath).size(), 1);
}

void tst_downloadhttp::unopenableTarget()
{
    // The target's directory cannot be created: a regular file holds its name.
    const QString blocker = sandbox->install + "/sw";
    QVERIFY(TestEnv::writeFile(blocker, "not a directory"));
    server->setRoute(FilePath, B().body("x"));

    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), QString());
    QVERIFY(!run.start(job));
    QCOMPARE(run.outcomes.count(), 0);

    QCOMPARE(run.outcome(), -1);
    QVERIFY(run.single());

    QCOMPARE(ConfigManager::GetDownRecord().state, QString("open_file_fail"));
    QVERIFY(server->requests().isEmpty());
    QCOMPARE(TestEnv::readFile(blocker), QByteArray("not a directory"));
}

void tst_downloadhttp::linksAreNeverFollowed_data()
{
    QTest::addColumn<QString>("link");        // below the install directory
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<bool>("linkedIsRelease"); // what the link leads to has the release's digest

    QTest::newRow("item directory") << "12" << quint64(0) << false;
    QTest::newRow("version directory") << "12/1.0" << quint64(0) << false;
    QTest::newRow("subdirectory") << "12/1.0/bin" << quint64(0) << false;
    QTest::newRow("the file, fetched whole") << "12/1.0/bin/app.bin" << quint64(0) << false;
    QTest::newRow("the file, resumed") << "12/1.0/bin/app.bin" << quint64(4) << false;
    QTest::newRow("the file, already complete") << "12/1.0/bin/app.bin" << quint64(0) << true;
}

// A link planted on the way to a release file, or in its place, would carry the release's
// bytes out of the install directory. The target is refused before anything is read,
// fetched or written, and what the link leads to stays as it was.
void tst_downloadhttp::linksAreNeverFollowed()
{
    QFETCH(QString, link);
    QFETCH(quint64, offset);
    QFETCH(bool, linkedIsRelease);

    const QString at = sandbox->install + "/" + link;
    const bool fileLink = link.endsWith(".bin");
    QVERIFY(QDir().mkpath(QFileInfo(at).path()));
    QVERIFY(QFile::link(fileLink ? sandbox->outside + "/keep.txt" : sandbox->outside, at));
    const QByteArray payload = linkedIsRelease ? QByteArray("sentinel") : TestEnv::randomBytes(3000, 13);
    server->setRoute(FilePath, B().body(payload));

    LogCapture log;
    WorkerRun run;
    QJsonObject job = makeJob(sandbox->install + "/12/1.0/bin/app.bin", fileUrl(), digestIn("lower", payload));
    run.worker.setInstallRoot(sandbox->install);
    QVERIFY(!run.start(job, offset));

    QCOMPARE(run.outcome(), -1);
    QVERIFY(run.single());
    QCOMPARE(ConfigManager::GetDownRecord().state, QString("open_file_fail"));
    const QString named = sandbox->install + "/" + (fileLink ? QString("12/1.0/bin/app.bin") : link);
    QCOMPARE(log.count(named + " is a link"), 1);
    QVERIFY(server->requests().isEmpty());
    QCOMPARE(TestEnv::listTree(sandbox->outside), QStringList{"keep.txt"});
    QCOMPARE(TestEnv::readFile(sandbox->outside + "/keep.txt"), QByteArray("sentinel"));
    QVERIFY(QFileInfo(at).isSymLink());
}

void tst_downloadhttp::partialAtTheTargetsName_data()
{
    QTest::addColumn<QByteArray>("held");  // at the target's name, as an older layout left it
    QTest::addColumn<quint64>("offset");   // what its resume record says
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("outcome");

    const QByteArray payload = faultPayload();
    QTest::newRow("continued") << payload.left(50000) << quint64(50000) << QByteArray("bytes=50000-") << 1;
    QTest::newRow("continued onto wrong bytes")
        << TestEnv::randomBytes(50000, 2) << quint64(50000) << QByteArray("bytes=50000-") << -1;
    QTest::newRow("no record: fetched whole") << payload.left(50000) << quint64(0) << QByteArray("bytes=0-") << 1;
}

// An older layout wrote in place: a partial file at the target's name with a resume record
// pointing at it. It is continued as a staging file or dropped; either way the name holds
// nothing but a checked file, and the file is never taken as it was.
void tst_downloadhttp::partialAtTheTargetsName()
{
    QFETCH(QByteArray, held);
    QFETCH(quint64, offset);
    QFETCH(QByteArray, range);
    QFETCH(int, outcome);
    const QByteArray payload = faultPayload();
    QVERIFY(TestEnv::writeFile(target(), held));
    server->setRoute(FilePath, B().body(payload));

    WorkerRun run;
    // The target's name loses the unchecked bytes before the host is asked for anything.
    connect(server.get(), &FakeHttpServer::requestReceived, this, [&] { QVERIFY(!QFileInfo::exists(target())); });
    QJsonObject job = makeJob(target(), fileUrl(), digestIn("lower", payload));
    QVERIFY(run.start(job, offset));
    QCOMPARE(run.outcome(), outcome);
    QCOMPARE(server->requestsFor(FilePath).first().header("Range"), range);
    if (outcome == 1) {
        QVERIFY(TestEnv::readFile(target()) == payload);
        QVERIFY(!QFileInfo::exists(staged()));
    } else {
        QVERIFY(!QFileInfo::exists(target()));
        QVERIFY(TestEnv::readFile(staged()) == held + payload.mid(int(offset)));
    }
}

// Another process swaps the release's directories, its staging directories and the install
// directory's item directory for links to a sentinel tree outside, and back, while the worker
// fetches file after file. Whatever it catches, nothing outside is written, and a file
// reported complete is whole at its own name inside.
void tst_downloadhttp::swapsDuringDownloadsNeverLeadOutside()
{
#if !defined(Q_OS_UNIX) || PORTABLE_BUILD()
    QSKIP(LinkSwapper::PathWalkSkip);
#else
    const quint32 seed = LinkSwapper::seedFromEnvironment(2112);
    for (int i = 0; i < 8; ++i)
        QVERIFY(TestEnv::writeFile(sandbox->outside + QString("/d%1/sub/keep").arg(i), "sentinel"));
    const QStringList sentinel = TestEnv::listTree(sandbox->outside);
    const QString hold = sandbox->install + "/held";
    QVERIFY(QDir().mkpath(hold));
    const QByteArray payload = TestEnv::randomBytes(20000, seed);
    server->setRoute(FilePath, B().body(payload));

    QStringList swapped;
    swapped << sandbox->install + "/12" << sandbox->install + "/12/software_upgrade.staging";
    for (const QString &base : {sandbox->install + "/12/1.0", sandbox->install + "/12/software_upgrade.staging/1.0"}) {
        swapped << base;
        for (int d = 0; d < 8; ++d)
            swapped << base + QString("/d%1").arg(d) << base + QString("/d%1/sub").arg(d);
    }
    const int files = 120;
    auto targetOf = [&](int i) { return sandbox->install + QString("/12/1.0/d%1/sub/f%2.bin").arg(i % 8).arg(i); };
    downloadhttp worker(sandbox->install, nullptr);
    QList<int> outcomes;
    auto start = [&](int i) {
        QJsonObject job = makeJob(targetOf(i), fileUrl(), digestIn("lower", payload));
        worker.Init(job, 0, false);
    };
    connect(&worker, &downloadhttp::DownWorkFinished, this, [&](int outcome) {
        outcomes.append(outcome);
        if (outcomes.size() < files)
            QMetaObject::invokeMethod(this, [&, next = outcomes.size()] { start(next); }, Qt::QueuedConnection);
    });

    LinkSwapper swapper(swapped, sandbox->outside, hold, seed);
    swapper.start();
    start(0);
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), files, 120000);
    swapper.stop();
    qInfo() << "swaps during the downloads:" << swapper.swaps() << "files complete:" << outcomes.count(1);

    QCOMPARE(TestEnv::listTree(sandbox->outside), sentinel);
    for (const QString &file : sentinel)
        QCOMPARE(TestEnv::readFile(sandbox->outside + "/" + file), QByteArray("sentinel"));
    // A directory the swaps lost track of may hold some: inside the install directory still.
    const QStringList inside = TestEnv::listTree(sandbox->install);
    for (int i = 0; i < files; ++i) {
        if (outcomes.at(i) != 1)
            continue;
        const QString name = QString("/f%1.bin").arg(i);
        const auto found = std::find_if(inside.begin(), inside.end(), [&](const QString &file) {
            return ('/' + file).endsWith(name) && !file.contains("software_upgrade.staging/");
        });
        QVERIFY2(found != inside.end(), qPrintable(name));
        QVERIFY(TestEnv::readFile(sandbox->install + "/" + *found) == payload);
    }
#endif
}

void tst_downloadhttp::onlyHttpAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("file") << "file:///etc/hostname";
    QTest::newRow("data") << "data:text/plain,secret";
    QTest::newRow("qrc") << "qrc:/x";
    QTest::newRow("empty") << "";
}

void tst_downloadhttp::onlyHttpAddresses()
{
    // The address comes from the service: it may not copy a local file into a release.
    QFETCH(QString, url);
    WorkerRun run;
    QJsonObject job = makeJob(target(), url, QString());
    QVERIFY(run.start(job));
    QCOMPARE(run.outcome(), -1);
    QVERIFY(run.single());
    QCOMPARE(ConfigManager::GetDownRecord().state, QString("NetworkError = 301"));
    QCOMPARE(QFileInfo(target()).size(), 0);
}

void tst_downloadhttp::emptyFile_data()
{
    QTest::addColumn<QString>("md5");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("state");

    QTest::newRow("empty digest") << QString::fromLatin1(TestEnv::md5Hex(QByteArray())) << 1 << "success";
    QTest::newRow("no digest") << QString() << 1 << "success";
    QTest::newRow("digest of something else") << QString::fromLatin1(TestEnv::md5Hex("x")) << -1 << "hash_error";
}

// A host that follows the HTTP rules answers "bytes=0-" on an empty file with 416 and
// "Content-Range: bytes */0" (nginx does, and so does the fake host).
void tst_downloadhttp::emptyFile()
{
    QFETCH(QString, md5);
    QFETCH(int, outcome);
    QFETCH(QString, state);
    server->setRoute(FilePath, B().body(QByteArray()));

    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), md5);
    QVERIFY(run.start(job));

    QCOMPARE(run.outcome(), outcome);
    QVERIFY(run.single());
    QCOMPARE(ConfigManager::GetDownRecord().state, state);
    QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(0));
    QCOMPARE(QFileInfo::exists(target()), outcome == 1);
    QCOMPARE(QFileInfo(target()).size(), 0);
    const auto requests = server->requestsFor(FilePath);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("Range"), QByteArray("bytes=0-"));
}

void tst_downloadhttp::failuresAreLogged_data()
{
    QTest::addColumn<FakeHttpServer::Behaviour>("behaviour");
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<QString>("line"); // a pattern for what follows the address

    const QByteArray payload = faultPayload();
    const QByteArray head = payload.left(50000);
    QTest::newRow("404") << B().status(404).body("<html>gone</html>") << QByteArray()
                         << R"(NetworkError = 203 \(.+\) HTTP 404 Not Found)";
    QTest::newRow("500") << B().status(500).body("<html>oops</html>") << QByteArray()
                         << R"(NetworkError = 401 \(.+\) HTTP 500 Internal Server Error)";
    QTest::newRow("redirect") << B().status(302).body("moved").header("Location", "http://elsewhere.example/app.bin")
                              << QByteArray()
                              << R"(NetworkError = 0 \(no network error\) HTTP 302 Found Location = http://elsewhere\.example/app\.bin)";
    QTest::newRow("wrong Content-Range") << B().body(payload).wrongContentRange(-7) << head
                                         << R"(NetworkError = 0 \(no network error\) HTTP 206 Partial Content)";
    QTest::newRow("digest differs") << B().body(payload).corrupt() << QByteArray()
                                    << R"(NetworkError = 0 \(no network error\) HTTP 206 Partial Content)";
    QTest::newRow("connection dropped") << B().body(payload).dropAfter(70000) << QByteArray()
                                        << R"(NetworkError = \d+ \(.*\) HTTP 206 Partial Content)";
}

// A machine that never updates must be diagnosable from its log: every failed exchange
// says, on one line, where it went and what came back.
void tst_downloadhttp::failuresAreLogged()
{
    QFETCH(FakeHttpServer::Behaviour, behaviour);
    QFETCH(QByteArray, held);
    QFETCH(QString, line);

    if (!held.isEmpty())
        QVERIFY(TestEnv::writeFile(staged(), held));
    server->setRoute(FilePath, behaviour);

    LogCapture log;
    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), digestIn("lower", faultPayload()));
    QVERIFY(run.start(job, quint64(held.size()), false));
    const int outcome = run.outcome();
    QVERIFY(outcome != WorkerRun::NoOutcome && outcome != WorkerRun::OutcomeWithinInit);
    QVERIFY(outcome != 1);

    const QString address = "url = " + fileUrl() + " ";
    QVERIFY2(log.indexOf(QRegularExpression(QRegularExpression::escape(address) + line + "$")) >= 0,
             qPrintable(log.messages().join('\n')));
    QCOMPARE(log.count(address + "NetworkError"), 1);
}

void tst_downloadhttp::writeFailureSaysWhy()
{
    const QByteArray payload = faultPayload();
    server->setRoute(FilePath, B().body(payload));

    LogCapture log;
    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), digestIn("lower", payload));
    {
        // An odd limit, so that the failing write is one the file takes in part.
        FileSizeLimit limit(100001);
        QVERIFY(limit.active());
        QVERIFY(run.start(job));
        QCOMPARE(run.outcome(), -1);
    }
    QCOMPARE(ConfigManager::GetDownRecord().state, QString("write_fail"));
    // The system's own words, not "Unknown error".
    QCOMPARE(log.count("cannot write " + target() + ": " + QString::fromLocal8Bit(std::strerror(EFBIG))), 1);
    // What the file holds is what the record counts, so a later attempt continues cleanly.
    QVERIFY(QFileInfo(staged()).size() <= 100001);
    QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(QFileInfo(staged()).size()));
    QVERIFY(TestEnv::readFile(staged()) == payload.left(int(QFileInfo(staged()).size())));
}

void tst_downloadhttp::sizeLimit_data()
{
    QTest::addColumn<FakeHttpServer::Behaviour>("behaviour");
    QTest::addColumn<QString>("key");   // "maxSize": a bound; "size": the file's known length
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("state");

    const QString over = "NetworkError = 399";
    QTest::newRow("within the bound") << B().body(TestEnv::randomBytes(4000, 12)) << "maxSize" << 4000 << 1 << "success";
    QTest::newRow("one byte over the bound") << B().body(TestEnv::randomBytes(4001, 12)) << "maxSize" << 4000 << -1
                                             << over;
    QTest::newRow("a body without end") << B().endless() << "maxSize" << 4000 << -1 << over;
    QTest::newRow("size: exact") << B().body(TestEnv::randomBytes(4000, 12)) << "size" << 4000 << 1 << "success";
    QTest::newRow("size: one byte more") << B().body(TestEnv::randomBytes(4001, 12)) << "size" << 4000 << -1 << over;
    QTest::newRow("size: a body without end") << B().endless() << "size" << 4000 << -1 << over;
    // A whole answer, but not the whole file: resumable, like a broken transfer.
    QTest::newRow("size: the file ends shorter") << B().body(TestEnv::randomBytes(3999, 12)) << "size" << 4000 << 0
                                                 << "NetworkError = 2";
    QTest::newRow("size 0: an empty file") << B().body(QByteArray()) << "size" << 0 << 1 << "success";
    QTest::newRow("size 0: a byte") << B().body("x") << "size" << 0 << -1 << over;
}

// The job bounds the file's length; a host that sends more fails the attempt.
void tst_downloadhttp::sizeLimit()
{
    QFETCH(FakeHttpServer::Behaviour, behaviour);
    QFETCH(QString, key);
    QFETCH(int, bytes);
    QFETCH(int, outcome);
    QFETCH(QString, state);
    server->setRoute(FilePath, behaviour);

    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), QString());
    job.insert(key, bytes);
    QVERIFY(run.start(job));

    QCOMPARE(run.outcome(), outcome);
    QVERIFY(run.single());
    QCOMPARE(ConfigManager::GetDownRecord().state, state);
    // A complete file has taken its name; any other bytes are in the staging file.
    const QString holder = outcome == 1 ? target() : staged();
    QVERIFY(QFileInfo(holder).size() <= bytes);
    QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(QFileInfo(holder).size()));
    QTRY_COMPARE(run.worker.findChildren<QNetworkReply *>().size(), 0);
}

void tst_downloadhttp::minimumRate_data()
{
    QTest::addColumn<FakeHttpServer::Behaviour>("behaviour");
    QTest::addColumn<QString>("key"); // "size", "maxSize" or "" for neither
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("state");

    // The rule in these rows: 4096 bytes, or the rest, in every 400 ms.
    const QString slow = "NetworkError = 4";
    QTest::newRow("a file that drips") << B().body(TestEnv::randomBytes(20000, 13)).drip(10, 20) << "" << 0 << 0 << slow;
    QTest::newRow("a file that drips, size known")
        << B().body(TestEnv::randomBytes(20000, 13)).drip(10, 20) << "size" << 20000 << 0 << slow;
    // A signature is far smaller than the minimum: the rest of it is what must arrive.
    QTest::newRow("a small rest that drips") << B().body(TestEnv::randomBytes(88, 13)).drip(1, 40) << "maxSize" << 4096
                                             << 0 << slow;
    QTest::newRow("a small rest that arrives in time")
        << B().body(TestEnv::randomBytes(900, 13)).drip(100, 40) << "maxSize" << 4096 << 1 << "success";
    QTest::newRow("a steady file") << B().body(TestEnv::randomBytes(60000, 13)).drip(3000, 40) << "size" << 60000 << 1
                                   << "success";
    // An error page that drips holds the attempt as long as a file would.
    QTest::newRow("an error page that drips") << B().status(500).body(QByteArray(20000, 'e')).drip(10, 20) << "" << 0
                                              << 0 << slow;
}

// A host that sends a little now and then never falls silent; the minimum rate breaks the
// attempt, which keeps what arrived for the resume.
void tst_downloadhttp::minimumRate()
{
    QFETCH(FakeHttpServer::Behaviour, behaviour);
    QFETCH(QString, key);
    QFETCH(int, bytes);
    QFETCH(int, outcome);
    QFETCH(QString, state);
    server->setRoute(FilePath, behaviour);

    WorkerRun run;
    run.worker.setMinimumRate(4096, 400);
    QJsonObject job = makeJob(target(), fileUrl(), QString());
    if (!key.isEmpty())
        job.insert(key, bytes);
    LogCapture log;
    QVERIFY(run.start(job));

    QCOMPARE(run.outcome(), outcome);
    QVERIFY(run.single());
    QCOMPARE(ConfigManager::GetDownRecord().state, state);
    QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(QFileInfo(QFileInfo::exists(staged()) ? staged() : target()).size()));
    if (outcome == 0) {
        QVERIFY2(log.count("too slow:") == 1, qPrintable(log.messages().join('\n')));
        QVERIFY(QFileInfo(target()).size() < behaviour.payload.size());
    } else {
        QCOMPARE(TestEnv::readFile(target()), behaviour.payload);
    }
    QTRY_COMPARE(run.worker.findChildren<QNetworkReply *>().size(), 0);
}

void tst_downloadhttp::resumeRecordIsWrittenWhole()
{
    const QByteArray payload = TestEnv::randomBytes(4000, 9);
    QVERIFY(TestEnv::writeFile(staged(), payload.left(1000)));
    // A record left by another file: every key of it must give way.
    {
        QSettings stale(g_breakConfigPath, QSettings::IniFormat);
        stale.setValue("down/version", "0.9");
        stale.setValue("down/fileName", "old.bin");
        stale.setValue("down/state", "NetworkError = 2");
        stale.setValue("down/startpos", 777);
        stale.setValue("down/softwareId", 3);
    }
    server->setRoute(FilePath, B().body(payload));

    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), digestIn("lower", payload));
    QVERIFY(run.start(job, 1000));

    auto record = [] {
        const IniText::Map file = ReadIniFile(g_breakConfigPath);
        QVariantMap values;
        for (auto it = file.constBegin(); it != file.constEnd(); ++it)
            if (it.key().startsWith("down/"))
                values.insert(it.key().mid(5), it.value().toString());
        return values;
    };
    const QVariantMap started{{"version", "1.2.3"},
                              {"fileName", "bin/app.bin"},
                              {"state", "progressing"},
                              {"startpos", "1000"},
                              {"softwareId", "7"}};
    QCOMPARE(record(), started);

    QCOMPARE(run.outcome(), 1);
    QVERIFY(run.single());
    QVariantMap finished = started;
    finished["state"] = "success";
    finished["startpos"] = QString::number(payload.size());
    QCOMPARE(record(), finished);
}

void tst_downloadhttp::progressIsRecordedWhileTransferring_data()
{
    QTest::addColumn<int>("size");      // of the whole file
    QTest::addColumn<int>("held");      // on disk and recorded before the attempt
    QTest::addColumn<int>("sent");      // what the host sends of its answer before it stalls
    QTest::addColumn<int>("slice");     // sent every 5 ms; 0: all at once

    QTest::newRow("from the start") << 400000 << 0 << 300000 << 0;
    // The answer announces the rest of the file, less than the offset already is: the bytes
    // of this attempt, not the offset, tell when the body is complete.
    QTest::newRow("resumed past the middle") << 1000000 << 600000 << 100000 << 0;
    // Longer than the bound on the record's lag, and slow enough to be watched on the way: a
    // record kept only now and then would be seen lagging more than the bound.
    QTest::newRow("over several read buffers, dripped")
        << int(3 * downloadhttp::MaxProgressLag) << 0 << int(2 * downloadhttp::MaxProgressLag + 1000) << 64 * 1024;
}

// The offset goes to the resume record after every chunk, never batched: a host that stops
// sending mid-file leaves a record that already counts every byte on disk, long before the
// attempt ends, so a kill at that moment loses nothing.
void tst_downloadhttp::progressIsRecordedWhileTransferring()
{
    QFETCH(int, size);
    QFETCH(int, held);
    QFETCH(int, sent);
    QFETCH(int, slice);
    const qint64 stalledAt = held + sent;
    const QByteArray payload = TestEnv::randomBytes(size, 10);
    if (held > 0)
        QVERIFY(TestEnv::writeFile(target(), payload.left(held)));
    server->setRoute(FilePath, B().body(payload).stallAfter(sent).drip(slice, 5));

    WorkerRun run;
    QJsonObject job = makeJob(target(), fileUrl(), digestIn("lower", payload));
    QVERIFY(run.start(job, quint64(held)));

    // What the network layer may buffer for us is bounded, so memory does not follow file size.
    const auto replies = run.worker.findChildren<QNetworkReply *>();
    QCOMPARE(replies.size(), 1);
    QVERIFY(replies.first()->readBufferSize() > 0);
    QVERIFY(replies.first()->readBufferSize() <= downloadhttp::ReadBufferSize);

    // Sample the record between events until every byte before the stall is on disk: it is
    // never ahead of the disk, and never behind it by more than the bound.
    bool aheadOfDisk = false;
    qint64 mostBehind = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const qint64 recorded = qint64(ConfigManager::GetDownRecord().startPos);
            const qint64 onDisk = QFileInfo(staged()).size();
            if (recorded > onDisk)
                aheadOfDisk = true;
            mostBehind = qMax(mostBehind, onDisk - recorded);
            return onDisk == stalledAt;
        },
        OutcomeTimeoutMs));
    QVERIFY(!aheadOfDisk);
    QVERIFY2(mostBehind <= downloadhttp::MaxProgressLag, qPrintable(QString::number(mostBehind)));
    QVERIFY(run.outcomes.isEmpty());
    QCOMPARE(server->requestsFor(FilePath).first().header("Range"), "bytes=" + QByteArray::number(held) + "-");
    QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(stalledAt));
    QCOMPARE(ConfigManager::GetDownRecord().state, QString("progressing"));

    server->closeAll();
    QCOMPARE(run.outcome(), 0);
    QVERIFY(run.single());
    QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(stalledAt));
    QCOMPARE(QFileInfo(staged()).size(), stalledAt);
}

void tst_downloadhttp::fileMD5_data()
{
    QTest::addColumn<QString>("kind");       // "file", "missing" or "directory"
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("openFirst");     // opened and moved off 0 by the caller
    QTest::addColumn<QString>("expected");

    const QByteArray small = "hello, world\n";
    const QByteArray overOneBlock = TestEnv::randomBytes(1024 * 1024 + 17, 11);
    auto hex = [](const QByteArray &data) { return QString::fromLatin1(TestEnv::md5Hex(data)); };

    QTest::newRow("small file") << "file" << small << false << hex(small);
    QTest::newRow("small file, open mid-way") << "file" << small << true << hex(small);
    QTest::newRow("empty file") << "file" << QByteArray() << false << hex(QByteArray());
    QTest::newRow("more than one read block") << "file" << overOneBlock << false << hex(overOneBlock);
    QTest::newRow("missing file") << "missing" << QByteArray() << false << QString();
    QTest::newRow("directory") << "directory" << QByteArray() << false << QString();
}

void tst_downloadhttp::fileMD5()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(bool, openFirst);
    QFETCH(QString, expected);

    const QString path = sandbox->install + "/subject";
    if (kind == "file")
        QVERIFY(TestEnv::writeFile(path, content));
    else if (kind == "directory")
        QVERIFY(QDir().mkpath(path));

    QFile file(path);
    if (openFirst) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.seek(3));
    }
    bool cancel = false;
    QCOMPARE(downloadhttp::fileMD5(&file, cancel), expected);
    // The caller's file is left as it was given: open ones stay open, at the start.
    QCOMPARE(file.isOpen(), openFirst);
    if (openFirst)
        QCOMPARE(file.pos(), qint64(0));
}

QTEST_GUILESS_MAIN(tst_downloadhttp)
#include "tst_downloadhttp.moc"
