// Files of a new release taken from the installed releases instead of the network: which
// installed file counts as a source, what the release host still sees, and what a kill in
// the middle of a copy leaves.

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/localsources.h"
#include "managerfixture.h"
#include "fakehttpserver.h"
#include "logcapture.h"
#include "releasebuilder.h"
#include "stdoutcapture.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

using Behaviour = FakeHttpServer::Behaviour;
using Files = QMap<QString, QByteArray>;

namespace {

// The bytes of `base` with a few of them changed in the middle: a file of the same size that
// is not the file.
QByteArray patched(QByteArray base)
{
    for (int i = base.size() / 2; i < base.size() / 2 + 8 && i < base.size(); ++i)
        base[i] = char(base.at(i) ^ 0x5a);
    return base;
}

} // namespace

class tst_reuse : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sources_data();
    void sources();
    void updateFetchesOnlyWhatChanged();
    void manySameSizeFiles();
    void candidateGoesDuringCycle();
    void copyKilledHalfWay_data();
    void copyKilledHalfWay();

private:
    void serve(const QString &version, int id, const Files &files);

    quint32 seed = 0;
};

void tst_reuse::init()
{
    setUpManager();
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
    ConfigManager::SetUrl(server->url("/svc").toString());
    manager->setRetryBackoff(1, 4);
    seed = TestEnv::seed("REUSE_SEED", 19);
    manager->setRandomSeed(seed);
}

void tst_reuse::cleanup()
{
    tearDownManager();
}

// The version service offers release `id` of item 1 alone, `version`, whose policy lists
// `files` (with MD5 and size) below /rel/<version>/.
void tst_reuse::serve(const QString &version, int id, const Files &files)
{
    const QString base = "/rel/" + version + "/";
    const QJsonObject software{{"softwareId", 1}, {"version", version}, {"versionType", ""}, {"id", id},
                               {"softwareTag", "tag"}, {"policyUrl", server->url(base + "policy.json").toString()}};
    const QJsonObject data{{"url", server->url("/svc").toString()}, {"callbackUrl", server->url("/cb").toString()},
                           {"productId", 7}, {"softwares", QJsonArray{software}}};
    server->setRoute("/svc", Behaviour{}.body(QJsonDocument(QJsonObject{{"data", data}}).toJson()));
    server->servePolicy(base, files);
}

void tst_reuse::sources_data()
{
    QTest::addColumn<int>("softwareId");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("content"); // a name below, the bytes the new file must have
    QTest::addColumn<QString>("digests"); // "md5", "md5+sha256", "md5, other sha256", "none"
    QTest::addColumn<bool>("sized");
    QTest::addColumn<QString>("change"); // what happens to 1/1.0/bin/a.bin once the index is built
    QTest::addColumn<QString>("source"); // empty: none, the file is fetched

    const QString a = "1/1.0/bin/a.bin";
    QTest::newRow("unchanged, same path") << 1 << "bin/a.bin" << "A" << "md5" << true << "" << a;
    QTest::newRow("moved") << 1 << "lib/moved.bin" << "A" << "md5" << true << "" << a;
    QTest::newRow("moved from another item") << 1 << "lib/d.bin" << "D" << "md5" << true << "" << "2/3.0/lib/d.bin";
    QTest::newRow("same size, other bytes") << 1 << "bin/a.bin" << "A'" << "md5" << true << "" << "";
    QTest::newRow("swapped with a file of the same size") << 1 << "bin/a.bin" << "B" << "md5" << true << ""
                                                          << "1/1.0/bin/b.bin";
    QTest::newRow("installed file changed on disk") << 1 << "bin/a.bin" << "A" << "md5" << true << "rewrite" << "";
    QTest::newRow("installed file now a link") << 1 << "bin/a.bin" << "A" << "md5" << true << "link" << "";
    QTest::newRow("installed file gone") << 1 << "bin/a.bin" << "A" << "md5" << true << "remove" << "";
    QTest::newRow("SHA-256 asked and matched") << 1 << "lib/moved.bin" << "A" << "md5+sha256" << true << "" << a;
    QTest::newRow("MD5 matches, SHA-256 does not") << 1 << "bin/a.bin" << "A" << "md5, other sha256" << true << ""
                                                   << "";
    QTest::newRow("no digest asked") << 1 << "bin/a.bin" << "A" << "none" << true << "" << "";
    QTest::newRow("no size, same path") << 1 << "bin/a.bin" << "A" << "md5" << false << "" << a;
    // Without a size nothing but the path names a candidate.
    QTest::newRow("no size, moved") << 1 << "lib/moved.bin" << "A" << "md5" << false << "" << "";
    QTest::newRow("same path in another item") << 2 << "bin/a.bin" << "A" << "md5" << true << "" << a;
}

// Which installed file a new release's file is copied from, if any: only one whose bytes,
// hashed now, have every digest asked for.
void tst_reuse::sources()
{
    QFETCH(int, softwareId);
    QFETCH(QString, path);
    QFETCH(QString, content);
    QFETCH(QString, digests);
    QFETCH(bool, sized);
    QFETCH(QString, change);
    QFETCH(QString, source);
    const QString a = "1/1.0/bin/a.bin";

    const QMap<QString, QByteArray> bytes{{"A", TestEnv::randomBytes(3000, seed)},
                                          {"B", TestEnv::randomBytes(3000, seed + 1)},
                                          {"C", TestEnv::randomBytes(500, seed + 2)},
                                          {"D", TestEnv::randomBytes(4000, seed + 3)}};
    QVERIFY(TestEnv::writeFile(install + "/1/1.0/bin/a.bin", bytes["A"]));
    QVERIFY(TestEnv::writeFile(install + "/1/1.0/bin/b.bin", bytes["B"]));
    QVERIFY(TestEnv::writeFile(install + "/1/1.0/doc/c.txt", bytes["C"]));
    QVERIFY(TestEnv::writeFile(install + "/2/3.0/lib/d.bin", bytes["D"]));
    // A tree that is not an installed release is no source.
    QVERIFY(TestEnv::writeFile(install + "/1/0.9/bin/a.bin", bytes["A"]));
    const QByteArray want = content == "A'" ? patched(bytes["A"]) : bytes[content];

    LocalSources sources;
    sources.setReleases(install, {{1, "1.0"}, {2, "3.0"}});
    FileIdentity wanted;
    if (digests != "none")
        wanted.md5 = QString::fromLatin1(TestEnv::md5Hex(want));
    if (digests == "md5+sha256")
        wanted.sha256 = QString::fromLatin1(TestEnv::sha256Hex(want)).toUpper();
    if (digests == "md5, other sha256")
        wanted.sha256 = QString::fromLatin1(TestEnv::sha256Hex(bytes["B"]));
    wanted.size = sized ? want.size() : -1;

    QTemporaryDir scratch;
    QFile out(scratch.filePath("copy"));
    QVERIFY(out.open(QIODevice::ReadWrite));
    bool writeFailed = false;
    if (!change.isEmpty()) {
        // A first lookup builds the index, and hashes the file: what the cycle learnt of it
        // before it changed.
        const FileIdentity original{3000, QString::fromLatin1(TestEnv::md5Hex(bytes["A"])), ""};
        QCOMPARE(sources.copyMatching(1, "elsewhere.bin", original, out, writeFailed), a);
        out.resize(0);
        const QString installed = install + "/1/1.0/bin/a.bin";
        QVERIFY(QFile::remove(installed));
        if (change == "rewrite")
            QVERIFY(TestEnv::writeFile(installed, patched(bytes["A"])));
        if (change == "link") {
            QVERIFY(TestEnv::writeFile(outside + "/a.bin", bytes["A"]));
            QVERIFY(QFile::link(outside + "/a.bin", installed));
        }
    }

    QCOMPARE(sources.copyMatching(softwareId, path, wanted, out, writeFailed), source);
    QVERIFY(!writeFailed);
    out.flush();
    QCOMPARE(TestEnv::readFile(out.fileName()), source.isEmpty() ? QByteArray() : want);
}

// An update from 1.0 to 1.1 asks the host for the changed and the new files only, from
// their start, and installs every file of 1.1 with its bytes.
void tst_reuse::updateFetchesOnlyWhatChanged()
{
    const Files first{{"bin/a.bin", TestEnv::randomBytes(5000, seed)},
                      {"bin/b.bin", TestEnv::randomBytes(7000, seed + 1)},
                      {"doc/c.txt", TestEnv::randomBytes(300, seed + 2)},
                      {"old.bin", TestEnv::randomBytes(900, seed + 3)}};
    serve("1.0", 100, first);
    QCOMPARE(runCycle(true), QString("success"));
    QCOMPARE(server->requestsFor("/rel/1.0/bin/a.bin").size(), 1);

    const Files second{{"bin/a.bin", first["bin/a.bin"]},         // unchanged
                       {"bin/b.bin", patched(first["bin/b.bin"])}, // changed in place
                       {"share/c.txt", first["doc/c.txt"]},       // moved
                       {"new.bin", TestEnv::randomBytes(1200, seed + 4)}};
    serve("1.1", 200, second);
    server->clearRequests();
    QStringList log;
    QCOMPARE(runCycle(false, &log), QString("success"));

    QStringList fetched;
    for (const FakeHttpServer::Request &request : server->requests()) {
        if (!request.path.startsWith("/rel/1.1/") || request.path.endsWith("policy.json"))
            continue;
        fetched << QString::fromUtf8(request.path);
        QCOMPARE(request.header("Range"), QByteArray("bytes=0-"));
    }
    fetched.sort();
    QCOMPARE(fetched, (QStringList{"/rel/1.1/bin/b.bin", "/rel/1.1/new.bin"}));
    for (auto file = second.cbegin(); file != second.cend(); ++file)
        QCOMPARE(TestEnv::readFile(install + "/1/1.1/" + file.key()), file.value());
    QVERIFY(log.contains("release 1/1.1: 2 files (5300 bytes) reused from installed releases, 2 files (8200 bytes) "
                         "downloaded, 0 files (0 bytes) already in place"));
    QCOMPARE(server->requestsFor("/cb").size(), 1);
}

// A candidate that goes, or is swapped for a link, after the cycle indexed it costs a
// download and nothing else: no failed attempt, no error.
// An installed release of 5,000 files of one size, and its update in which one of them
// changed: every other file is taken from the installed release, and only the changed one is
// asked of the host. Each file is a candidate for every other, so the search is at its widest.
void tst_reuse::manySameSizeFiles()
{
    Files installed;
    for (int i = 0; i < 5000; ++i)
        installed.insert(QString("d%1/f%2.bin").arg(i % 16).arg(i), TestEnv::randomBytes(16, seed + quint32(i)));
    ConfigManager::SetsoftwareVersion(QJsonObject{{"versions", QJsonArray{QJsonObject{
                                                      {"softwareId", 1}, {"version", "1.0"}, {"versionType", ""}}}}});
    for (auto file = installed.cbegin(); file != installed.cend(); ++file)
        QVERIFY(TestEnv::writeFile(install + "/1/1.0/" + file.key(), file.value()));
    Files next = installed;
    next["d7/f2007.bin"] = patched(installed["d7/f2007.bin"]);
    serve("1.1", 200, next);

    // Each file is synced on its own: on a busy disk that alone may take a while.
    QStringList log;
    bool ended = false;
    {
        StdoutCapture out;
        LogCapture messages;
        manager->Start("main", 7, install, "prod");
        ended = QTest::qWaitFor([] { return Releases::status() == "success"; }, 300000);
        log = messages.messages();
    }
    QVERIFY2(ended, qPrintable(Releases::status()));
    QStringList fetched;
    for (const FakeHttpServer::Request &request : server->requests()) {
        if (request.path.startsWith("/rel/1.1/") && !request.path.endsWith("policy.json"))
            fetched << QString::fromUtf8(request.path);
    }
    QCOMPARE(fetched, QStringList{"/rel/1.1/d7/f2007.bin"});
    for (auto file = next.cbegin(); file != next.cend(); ++file)
        QCOMPARE(TestEnv::readFile(install + "/1/1.1/" + file.key()), file.value());
    QVERIFY(log.contains("release 1/1.1: 4999 files (79984 bytes) reused from installed releases, 1 files (16 bytes) "
                         "downloaded, 0 files (0 bytes) already in place"));
}

void tst_reuse::candidateGoesDuringCycle()
{
    const QByteArray kept = TestEnv::randomBytes(4000, seed);
    serve("1.0", 100, {{"bin/a.bin", kept}, {"bin/b.bin", TestEnv::randomBytes(100, seed + 1)}});
    QCOMPARE(runCycle(true), QString("success"));

    const QByteArray fresh = TestEnv::randomBytes(2000, seed + 2);
    serve("1.1", 200, {{"a-first.bin", fresh}, {"bin/a.bin", kept}});
    // The index is built for the first file; the second's source goes while the first is fetched.
    connect(server.get(), &FakeHttpServer::requestReceived, this, [&](const FakeHttpServer::Request &request) {
        if (request.path == "/rel/1.1/a-first.bin") {
            QFile::remove(install + "/1/1.0/bin/a.bin");
            QFile::link(outside + "/keep.txt", install + "/1/1.0/bin/a.bin");
        }
    });
    server->clearRequests();
    QStringList log;
    QCOMPARE(runCycle(false, &log), QString("success"));
    QCOMPARE(server->requestsFor("/rel/1.1/bin/a.bin").size(), 1);
    QCOMPARE(TestEnv::readFile(install + "/1/1.1/bin/a.bin"), kept);
    QVERIFY(!log.contains("download_error"));
    QVERIFY(!log.contains("download_break"));
    QVERIFY(log.contains("release 1/1.1: 0 files (0 bytes) reused from installed releases, 2 files (6000 bytes) "
                         "downloaded, 0 files (0 bytes) already in place"));
    QCOMPARE(TestEnv::readFile(outside + "/keep.txt"), QByteArray("sentinel"));
}

void tst_reuse::copyKilledHalfWay_data()
{
    QTest::addColumn<qint64>("recorded"); // the offset the resume record gives the file
    QTest::newRow("record at the file's start") << qint64(0);
    QTest::newRow("record of an earlier transfer further on") << qint64(1500);
}

// A kill while a copy was being written leaves its staging file behind, bytes that are not
// (all of) the file. The next run ends with the file verified, never with those bytes.
void tst_reuse::copyKilledHalfWay()
{
    QFETCH(qint64, recorded);
    const QByteArray payload = TestEnv::randomBytes(4000, seed);
    serve("1.0", 100, {{"bin/a.bin", payload}});
    QCOMPARE(runCycle(true), QString("success"));

    // The new release's file has the same size, other bytes; the kill left half of the old
    // file's copy in its staging name.
    const QByteArray next = patched(payload);
    serve("1.1", 200, {{"bin/a.bin", next}});
    QVERIFY(TestEnv::writeFile(install + "/1/software_upgrade.staging/1.1/bin/a.bin", payload.left(2000)));
    ConfigManager::SetDownRecord("1.1", "bin/a.bin", "progressing", quint64(recorded), 1);
    QCOMPARE(runCycle(false), QString("success"));
    QCOMPARE(TestEnv::readFile(install + "/1/1.1/bin/a.bin"), next);
    QVERIFY(!QFileInfo::exists(install + "/1/software_upgrade.staging"));
}

QTEST_MAIN(tst_reuse)
#include "tst_reuse.moc"
