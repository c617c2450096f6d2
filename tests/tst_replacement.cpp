// Whole update cycles that replace an installed release: the release being replaced stays on
// disk and recorded until its successor is recorded, a failed cycle leaves it in place, and a
// successful one ends with the same version file and tree as removing it first would. Policies,
// files and the callback come from a local HTTP server; the agent runs in this process.

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/stagedtarget.h"
#include "fakehttpserver.h"
#include "logcapture.h"
#include "managerfixture.h"
#include "releasebuilder.h"
#include "testenv.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using Behaviour = FakeHttpServer::Behaviour;

using namespace Releases;

namespace {

constexpr int CycleTimeoutMs = 60000; // generous: sanitizer builds on a loaded machine
const QByteArray ServicePath = "/release-version/product";

// The id as the offer spells it: a text id stays text in the server's paths.
QString idText(const QJsonObject &software)
{
    const QJsonValue id = software.value("softwareId");
    return id.isString() ? id.toString() : QString::number(id.toInt());
}

QByteArray oldPayload(const QString &release) { return "old " + release.toUtf8() + "\n"; }
QByteArray newPayload(const QString &release) { return "new " + release.toUtf8() + "\n"; }

} // namespace

class tst_replacement : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void endStateAsBefore_data();
    void endStateAsBefore();
    void oldReleaseStaysOnFailure_data();
    void oldReleaseStaysOnFailure();
    void roomForBoth_data();
    void roomForBoth();
    void itemRemovalKeepsUnfinishedFiles();
    void killSafety_data();
    void killSafety();

private:
    void seed(const QJsonObject &installed, const QStringList &extraFiles = QStringList());
    // Serves every offered release's policy and its one file, f.txt. `statedSize` is the size
    // the policy gives (0: the file's, -1: none); `signer`, when not 0, signs the policy.
    void serve(const QJsonArray &softwares, qint64 statedSize = 0, int signer = 0);
    QByteArray reply(QJsonArray softwares, const QString &serviceUrl = "http://127.0.0.1/svc") const;
    bool runCycle(const QJsonArray &softwares);
    // The version file and every file of the install directory with its content, with the
    // server's port taken out.
    QByteArray snapshot() const;
    // The files below the install directory that belong to releases.
    QStringList releaseFiles() const;
};

void tst_replacement::init()
{
    setUpManager();
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
}

void tst_replacement::cleanup()
{
    tearDownManager();
}

// The installed releases, each with its file, and files a client left in the install directory.
void tst_replacement::seed(const QJsonObject &installed, const QStringList &extraFiles)
{
    seedInstalled(installed, oldPayload);
    for (const QString &path : extraFiles)
        QVERIFY(TestEnv::writeFile(install + "/" + path, "left by the client\n"));
}

void tst_replacement::serve(const QJsonArray &softwares, qint64 statedSize, int signer)
{
    for (const QJsonValue &value : softwares) {
        const QJsonObject software = value.toObject();
        const QString release = idText(software) + "/" + software.value("version").toString();
        const QByteArray payload = newPayload(release);
        QJsonObject file{{"path", "f.txt"},
                         {"md5", QString::fromLatin1(TestEnv::md5Hex(payload))},
                         {"sha256", QString::fromLatin1(TestEnv::sha256Hex(payload))}};
        if (statedSize >= 0)
            file.insert("size", statedSize > 0 ? statedSize : payload.size());
        const QJsonObject policy{{"softwareId", software.value("softwareId").toInt()},
                                 {"version", software.value("version").toString()},
                                 {"files", QJsonArray{file}},
                                 {"actions", QJsonArray{QJsonObject{{"run", release}}}}};
        const QByteArray base = "/p/" + release.toUtf8() + "/";
        const QByteArray policyText = QJsonDocument(policy).toJson();
        server->setRoute(base + "policy.json", Behaviour{}.body(policyText));
        if (signer != 0) {
            server->setRoute(base + "policy.json.sig",
                             Behaviour{}.body(TestEnv::signer(signer).sign(policyText).toBase64() + "\n"));
        }
        server->setRoute(base + "f.txt", Behaviour{}.body(payload));
    }
}

QByteArray tst_replacement::reply(QJsonArray softwares, const QString &serviceUrl) const
{
    for (int i = 0; i < softwares.size(); ++i) {
        QJsonObject software = softwares.at(i).toObject();
        const QString release = idText(software) + "/" + software.value("version").toString();
        software.insert("policyUrl", server->url("/p/" + release + "/policy.json").toString());
        softwares.replace(i, software);
    }
    return replyText(softwares, serviceUrl, server->url("/cb").toString());
}

bool tst_replacement::runCycle(const QJsonArray &softwares)
{
    probe->handleReply(reply(softwares));
    return QTest::qWaitFor([&] { return probe->idle(); }, CycleTimeoutMs);
}

QByteArray tst_replacement::snapshot() const
{
    QByteArray text = "[versionConfig.ini]\n" + TestEnv::readFile(g_versionConfigPath) + "[tree]\n";
    for (const QString &path : TestEnv::listTree(install)) {
        if (path != "versionConfig.ini")
            text += path.toUtf8() + ": " + TestEnv::readFile(install + "/" + path);
    }
    return text.replace(server->url().toString().toUtf8(), "http://127.0.0.1:PORT");
}

QStringList tst_replacement::releaseFiles() const
{
    return TestEnv::listTree(install).filter(QRegularExpression("^\\d+/"));
}

// The cases of the reply handling, each run to the end of its cycle. The version file and the
// tree must stay what they were when a replaced release went before its successor was
// fetched: the fixtures hold what that order gave.
void tst_replacement::endStateAsBefore_data()
{
    QTest::addColumn<QJsonObject>("installed");
    QTest::addColumn<QJsonObject>("forceRecord");
    QTest::addColumn<QJsonArray>("softwares");
    QTest::addColumn<QStringList>("extraFiles");
    // Removals listed before the reply came, as a removal cut short by a kill or a file in
    // use leaves them.
    QTest::addColumn<QJsonArray>("removals");
    QTest::addColumn<QString>("fixture");

    const QJsonObject none;
    const QStringList noFiles;
    const QJsonArray noRemovals;
    const QJsonObject replaceable = installedOf({record(12, "1.0", "force"), record(12, "0.9"), record(13, "2.0")});
    const QJsonArray replacing{offer(12, "2.0", "force"), offer(12, "0.9"), offer(13, "2.0")};
    const QJsonArray current12{QJsonObject{{"softwareId", 12}, {"version", "1.0"}}};
    const QJsonArray current49{QJsonObject{{"softwareId", 49}, {"version", "3"}}};

    QTest::newRow("first run") << none << none
        << QJsonArray{offer(1, "1.0"), offer(2, "2.0", "force")} << noFiles << noRemovals << "first-run";
    QTest::newRow("forced replacement wipes the item") << replaceable << none << replacing
        << QStringList{"12/notes.txt", "12/1.0/extra/x.txt"} << noRemovals << "forced-replacement";
    QTest::newRow("forced replacement drops isAll") << replaceable << QJsonObject{{"isAll", true}} << replacing
        << noFiles << noRemovals << "forced-replacement-isall";
    QTest::newRow("forced ids are merged") << replaceable << QJsonObject{{"softwareId", QJsonArray{5, 12}}}
        << replacing << noFiles << noRemovals << "forced-ids-merged";
    QTest::newRow("forced release already installed") << installedOf({record(12, "1.0", "force")}) << none
        << QJsonArray{offer(12, "1.0", "force")} << noFiles << noRemovals << "forced-installed";
    QTest::newRow("forced offer over an ordinary install") << installedOf({record(12, "1.0")}) << none
        << QJsonArray{offer(12, "1.0", "force")} << noFiles << noRemovals << "forced-over-ordinary";
    QTest::newRow("forced replacement empties the records") << installedOf({record(12, "1.0", "force")}) << none
        << QJsonArray{offer(12, "2.0", "force"), offer(13, "1.0", "force")} << noFiles << noRemovals
        << "forced-empties";
    QTest::newRow("forced replacement with two successors")
        << installedOf({record(12, "1.0", "force"), record(12, "0.9")}) << none
        << QJsonArray{offer(12, "2.0", "force"), offer(12, "3.0")} << noFiles << noRemovals << "forced-two-successors";
    QTest::newRow("obsolete release") << installedOf({record(12, "1.0"), record(13, "1.0")}) << none
        << QJsonArray{offer(13, "1.0")} << noFiles << noRemovals << "obsolete";
    QTest::newRow("obsolete release in use") << installedOf({record(12, "1.0"), record(13, "1.0")}, current12)
        << none << QJsonArray{offer(13, "1.0")} << noFiles << noRemovals << "obsolete-in-use";
    QTest::newRow("two obsolete records in a row")
        << installedOf({record(12, "1.0"), record(12, "1.1"), record(13, "1.0")}) << none
        << QJsonArray{offer(13, "1.0")} << noFiles << noRemovals << "two-obsolete";
    QTest::newRow("versions are text") << installedOf({record(12, "1.1")}) << none
        << QJsonArray{offer(12, "1.10")} << noFiles << noRemovals << "versions-text";
    QTest::newRow("text softwareId reads as 0") << installedOf({record(0, "1.0"), record(7, "1.0")}) << none
        << QJsonArray{offer("7", "1.0")} << noFiles << noRemovals << "text-id";
    QTest::newRow("ordinary replacement") << installedOf({record(49, "3"), record(50, "1")}) << none
        << QJsonArray{offer(49, "4"), offer(50, "1")} << QStringList{"49/3/bin/tool.sh"} << noRemovals
        << "ordinary-replacement";
    QTest::newRow("ordinary replacement of a release in use") << installedOf({record(49, "3")}, current49) << none
        << QJsonArray{offer(49, "4")} << noFiles << noRemovals << "ordinary-replacement-in-use";
    QTest::newRow("withdrawn beside a replacement")
        << installedOf({record(48, "1"), record(49, "3"), record(50, "1")}) << none
        << QJsonArray{offer(49, "4"), offer(50, "1")} << noFiles << noRemovals << "withdrawn-beside-replacement";
    // A removal that failed, and a later reply that offered the release again: it was
    // recorded again before the list came to be finished, and stays.
    QTest::newRow("listed release recorded again") << installedOf({record(49, "3"), record(50, "1")}) << none
        << QJsonArray{offer(49, "3"), offer(50, "1")} << noFiles
        << QJsonArray{QJsonObject{{"softwareId", 49}, {"version", "3"}}} << "listed-recorded-again";
    QTest::newRow("listed item, a release of it recorded again") << installedOf({record(49, "3")}) << none
        << QJsonArray{offer(49, "3")} << QStringList{"49/2/old.txt"}
        << QJsonArray{QJsonObject{{"softwareId", 49}, {"keep", QJsonArray{"4"}}}} << "listed-item-recorded-again";
}

void tst_replacement::endStateAsBefore()
{
    QFETCH(QJsonObject, installed);
    QFETCH(QJsonObject, forceRecord);
    QFETCH(QJsonArray, softwares);
    QFETCH(QStringList, extraFiles);
    QFETCH(QJsonArray, removals);
    QFETCH(QString, fixture);

    seed(installed, extraFiles);
    if (!forceRecord.isEmpty())
        ConfigManager::SetNeedforceVersion(forceRecord);
    if (!removals.isEmpty())
        ConfigManager::SetReleaseRemovals(removals);
    serve(softwares);
    QVERIFY(runCycle(softwares));

    const QString path = QString(REPLACEMENT_FIXTURES) + "/" + fixture + ".txt";
    if (qEnvironmentVariableIsSet("WRITE_REPLACEMENT_FIXTURES"))
        QVERIFY(TestEnv::writeFile(path, snapshot()));
    // Line by line, so that a failure names the first line that differs.
    const QStringList actual = QString::fromUtf8(snapshot()).split('\n');
    const QStringList expected = QString::fromUtf8(TestEnv::readFile(path)).split('\n');
    for (int i = 0; i < qMax(actual.size(), expected.size()); ++i) {
        const QString got = actual.value(i, "<end>");
        const QString want = expected.value(i, "<end>");
        QVERIFY2(got == want,
                 qPrintable(QString("line %1 of %2.txt: \"%3\", not \"%4\"").arg(i + 1).arg(fixture, got, want)));
    }
}

// A cycle that fails to bring the successor leaves the replaced release recorded and whole;
// the next successful one replaces it.
void tst_replacement::oldReleaseStaysOnFailure_data()
{
    QTest::addColumn<QString>("type");    // of the installed and the offered release
    QTest::addColumn<QString>("failure"); // "policy 404", "untrusted key", "digest"
    QTest::addColumn<QString>("status");

    for (const QString type : {"force", ""}) {
        const QString kind = type.isEmpty() ? "ordinary replacement" : "forced replacement";
        QTest::addRow("%s, policy 404", qPrintable(kind)) << type << "policy 404" << "policy_download_error";
        QTest::addRow("%s, policy under an untrusted key", qPrintable(kind))
            << type << "untrusted key" << "policy_download_error";
        QTest::addRow("%s, file digest wrong to the retry limit", qPrintable(kind))
            << type << "digest" << "download_error";
    }
}

void tst_replacement::oldReleaseStaysOnFailure()
{
    QFETCH(QString, type);
    QFETCH(QString, failure);
    QFETCH(QString, status);

    seed(installedOf({record(48, "1"), record(49, "3", type)}), {"49/3/bin/tool.sh"});
    const QJsonArray softwares{offer(48, "1"), offer(49, "4", type)};
    const bool signedPolicies = failure == "untrusted key";
    if (signedPolicies)
        probe->setReleaseKeys({TestEnv::signer(1).publicKey()});
    serve(softwares, 0, signedPolicies ? 2 : 0);
    if (failure == "policy 404")
        server->setRoute("/p/49/4/policy.json", Behaviour{}.status(404));
    if (failure == "digest")
        server->setRoute("/p/49/4/f.txt", Behaviour{}.body(newPayload("49/4")).corrupt());
    const QStringList before = releaseFiles();

    QVERIFY(runCycle(softwares));
    QCOMPARE(::status(), status);
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"48/1", "49/3"}));
    QCOMPARE(TestEnv::readFile(install + "/49/3/f.txt"), oldPayload("49/3"));
    QVERIFY(TestEnv::listTree(install).contains("49/3/bin/tool.sh"));
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
    if (failure != "digest")
        QCOMPARE(releaseFiles(), before);

    serve(softwares, 0, signedPolicies ? 1 : 0);
    QVERIFY(runCycle(softwares));
    QCOMPARE(::status(), QString("success"));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"48/1", "49/4"}));
    QCOMPARE(releaseFiles(), (QStringList{"48/1/f.txt", "49/4/f.txt"}));
    QCOMPARE(TestEnv::readFile(install + "/49/4/f.txt"), newPayload("49/4"));
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
}

// The replaced release stays beside its successor only where the volume holds both.
void tst_replacement::roomForBoth_data()
{
    QTest::addColumn<qint64>("statedSize"); // -1: the policy gives none
    QTest::addColumn<bool>("kept");

    QTest::newRow("size fits") << qint64(0) << true;
    QTest::newRow("no size given") << qint64(-1) << true;
    QTest::newRow("more than the volume holds") << (qint64(1) << 60) << false;
}

void tst_replacement::roomForBoth()
{
    QFETCH(qint64, statedSize);
    QFETCH(bool, kept);

    seed(installedOf({record(49, "3")}));
    const QJsonArray softwares{offer(49, "4")};
    serve(softwares, statedSize);
    // The cycle fails on the file, so what happened to the old release before it shows.
    server->setRoute("/p/49/4/f.txt", Behaviour{}.status(500));

    LogCapture log;
    QVERIFY(runCycle(softwares));
    QCOMPARE(::status(), QString("download_error"));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), kept ? QStringList{"49/3"} : QStringList());
    QCOMPARE(QFile::exists(install + "/49/3/f.txt"), kept);
    QCOMPARE(log.count("free in"), kept ? 0 : 1);
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
}

// A forced release replaced all of item 12 and was recorded; the removal of the rest of the
// item was cut short (a file in use), and the item's other successor was then broken off mid-
// transfer. The next reply finishes the removal first: the unfinished file of that successor
// stays, and its transfer continues where it broke off.
void tst_replacement::itemRemovalKeepsUnfinishedFiles()
{
    seed(installedOf({record(12, "2.0", "force")}));
    QVERIFY(TestEnv::writeFile(install + "/12/1.0/f.txt", oldPayload("12/1.0")));
    ConfigManager::SetReleaseRemovals(QJsonArray{QJsonObject{{"softwareId", 12}, {"keep", QJsonArray{"2.0", "3.0"}}}});
    const QByteArray payload = newPayload("12/3.0");
    const QString staged = StagedTarget::stagedPathFor(install, install + "/12/3.0/f.txt");
    QVERIFY(!staged.isEmpty());
    QVERIFY(TestEnv::writeFile(staged, payload.left(4)));
    ConfigManager::SetDownRecord("3.0", "f.txt", "NetworkError = 2", 4, 12);
    const QJsonArray softwares{offer(12, "2.0", "force"), offer(12, "3.0")};
    serve(softwares);

    QVERIFY(runCycle(softwares));
    QCOMPARE(::status(), QString("success"));
    const QList<FakeHttpServer::Request> requests = server->requestsFor("/p/12/3.0/f.txt");
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("Range"), QByteArray("bytes=4-"));
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"12/2.0", "12/3.0"}));
    QCOMPARE(releaseFiles(), (QStringList{"12/2.0/f.txt", "12/3.0/f.txt"}));
    QCOMPARE(TestEnv::readFile(install + "/12/3.0/f.txt"), payload);
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
}

// The built agent killed at each step of a successful replacement, then started again: the
// next run ends where an uninterrupted one does, with nothing of the replaced release left.
// A removal cut short is what the record step leaves when the kill comes after its save; the
// rows that cut it short take part of the tree away by hand, as the removal had begun to.
void tst_replacement::killSafety_data()
{
    QTest::addColumn<QString>("killAt");
    QTest::newRow("while the new file arrives") << "transfer";
    QTest::newRow("after the new record, between record and removal") << "record";
    QTest::newRow("mid-removal") << "mid-removal";
    QTest::newRow("after the removal, before the list is cleared") << "removed";
}

void tst_replacement::killSafety()
{
    QFETCH(QString, killAt);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString binary = tmp.filePath("bin/software_upgrade");
    QVERIFY(QDir().mkpath(tmp.filePath("bin")));
    QVERIFY(QFile::copy(AGENT_BINARY, binary));
    const QString reference = tmp.filePath("reference");

    const QJsonObject installed = installedOf({record(49, "3", "force"), record(50, "1")});
    const QJsonArray softwares{offer(49, "4", "force"), offer(50, "1")};
    const QStringList oldTree{"a.txt", "b.txt", "sub/c.txt"};
    const QString serviceUrl = server->url(ServicePath).toString();
    for (const QString &dir : {reference, install}) {
        QSettings ini(dir + "/versionConfig.ini", QSettings::IniFormat);
        ini.setValue("URL/url", serviceUrl);
        ini.setValue("versionManager/version", QString::fromUtf8(QJsonDocument(installed).toJson()));
        ini.sync();
        for (const QString &path : oldTree)
            QVERIFY(TestEnv::writeFile(dir + "/49/3/" + path, oldPayload("49/3")));
        QVERIFY(TestEnv::writeFile(dir + "/50/1/f.txt", oldPayload("50/1")));
    }
    serve(softwares);
    server->setRoute(ServicePath, Behaviour{}.body(reply(softwares, serviceUrl)));

    const auto releaseTree = [](const QString &dir) {
        QStringList tree;
        for (const QString &path : TestEnv::listTree(dir).filter(QRegularExpression("^\\d+/")))
            tree << path + ": " + TestEnv::readFile(dir + "/" + path);
        return tree;
    };
    // Runs the agent on `dir` until `done`, then kills it.
    const auto run = [&](const QString &dir, const std::function<bool(QProcess &)> &done) {
        QProcess agent;
        agent.start(binary, {"main", "7", dir});
        if (!agent.waitForStarted(CycleTimeoutMs))
            return false;
        const bool reached = QTest::qWaitFor([&] { return done(agent); }, CycleTimeoutMs);
        agent.kill();
        agent.waitForFinished(CycleTimeoutMs);
        return reached;
    };
    QByteArray said;
    const auto saysForce = [&](QProcess &agent) {
        said += agent.readAllStandardOutput();
        return said.contains("force");
    };

    QVERIFY(run(reference, saysForce));
    said.clear();
    server->clearRequests();

    if (killAt == "transfer") {
        server->setRoute("/p/49/4/f.txt", Behaviour{}.body(newPayload("49/4")).stallAfter(3));
        QVERIFY(run(install, [&](QProcess &) { return !server->requestsFor("/p/49/4/f.txt").isEmpty(); }));
        QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"49/3", "50/1"}));
        server->setRoute("/p/49/4/f.txt", Behaviour{}.body(newPayload("49/4")));
    } else {
        // The report of the new release is the first thing after its record's save.
        server->setRoute("/cb", Behaviour{}.holdBack());
        QVERIFY(run(install, [&](QProcess &) { return !server->requestsFor("/cb").isEmpty(); }));
        QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), (QStringList{"50/1", "49/4"}));
        QCOMPARE(ConfigManager::GetReleaseRemovals().size(), 1);
        QCOMPARE(TestEnv::listTree(install + "/49/3"), oldTree);
        if (killAt == "mid-removal")
            QVERIFY(QFile::remove(install + "/49/3/a.txt"));
        if (killAt == "removed")
            QVERIFY(QDir(install + "/49/3").removeRecursively());
        server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
        server->closeAll();
    }

    QVERIFY(run(install, saysForce));
    QCOMPARE(releaseTree(install), releaseTree(reference));
    QCOMPARE(releaseTree(install), (QStringList{"49/4/f.txt: " + newPayload("49/4"), "50/1/f.txt: " + oldPayload("50/1")}));
    QCOMPARE(QString::fromUtf8(TestEnv::readFile(g_versionConfigPath)),
             QString::fromUtf8(TestEnv::readFile(reference + "/versionConfig.ini")));
}

QTEST_MAIN(tst_replacement)
#include "tst_replacement.moc"
