// Whole update cycles that replace an installed release: the release being replaced stays on
// disk and recorded until its successor is recorded, a failed cycle leaves it in place, and a
// successful one ends with the same version file and tree as removing it first would. Policies,
// files and the callback come from a local HTTP server; the agent runs in this process.

#include "configmanager.h"
#include "cversionmanager.h"
#include "fakehttpserver.h"
#include "installsandbox.h"
#include "logcapture.h"
#include "testenv.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

#include <memory>

class VersionManagerProbe
{
public:
    explicit VersionManagerProbe(CVersionManager &manager) : m(manager) {}
    void handleReply(const QByteArray &text) { m.Handle_Reply(QString::fromUtf8(text)); }
    bool idle() const { return m.softwareQueue.isEmpty() && m.pendingReleases.isEmpty(); }
    void setReleaseKeys(const ReleaseKeys &keys) { m.releaseKeys = keys; }

private:
    CVersionManager &m;
};

using Behaviour = FakeHttpServer::Behaviour;

namespace {

constexpr int CycleTimeoutMs = 60000; // generous: sanitizer builds on a loaded machine

QJsonObject offer(const QJsonValue &softwareId, const QString &version, const QString &type = QString())
{
    return QJsonObject{{"softwareId", softwareId}, {"version", version}, {"versionType", type},
                       {"id", softwareId.toInt() * 100 + 1}, {"softwareTag", "tag"}};
}

QJsonObject record(int softwareId, const QString &version, const QString &type = QString())
{
    return QJsonObject{{"softwareId", softwareId}, {"version", version}, {"versionType", type},
                       {"actions", QJsonArray()}, {"softwareTag", "tag"}};
}

QJsonObject installedOf(const QJsonArray &versions, const QJsonArray &current = QJsonArray())
{
    QJsonObject installed{{"versions", versions}};
    if (!current.isEmpty())
        installed.insert("currentversions", current);
    return installed;
}

// The id as the offer spells it: a text id stays text in the server's paths.
QString idText(const QJsonObject &software)
{
    const QJsonValue id = software.value("softwareId");
    return id.isString() ? id.toString() : QString::number(id.toInt());
}

QStringList recordKeys(const QJsonObject &installed)
{
    QStringList keys;
    for (const QJsonValue &value : installed.value("versions").toArray()) {
        const QJsonObject r = value.toObject();
        keys << QString("%1/%2").arg(r.value("softwareId").toInt()).arg(r.value("version").toString());
    }
    return keys;
}

QString status()
{
    return QSettings(g_versionConfigPath, QSettings::IniFormat).value("UpdateStatus/status").toString();
}

QByteArray oldPayload(const QString &release) { return "old " + release.toUtf8() + "\n"; }
QByteArray newPayload(const QString &release) { return "new " + release.toUtf8() + "\n"; }

} // namespace

class tst_replacement : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void endStateAsBefore_data();
    void endStateAsBefore();

private:
    void seed(const QJsonObject &installed, const QStringList &extraFiles = QStringList());
    // Serves every offered release's policy and its one file, f.txt; `sizeOf` gives the size
    // the policy states (-1: none).
    void serve(const QJsonArray &softwares, qint64 statedSize = 0);
    QByteArray reply(QJsonArray softwares) const;
    bool runCycle(const QJsonArray &softwares);
    // The version file and every file of the install directory with its content, with the
    // server's port taken out.
    QByteArray snapshot() const;

    std::unique_ptr<InstallSandbox> sandbox;
    QString install;
    std::unique_ptr<FakeHttpServer> server;
    std::unique_ptr<CVersionManager> manager;
    std::unique_ptr<VersionManagerProbe> probe;
};

void tst_replacement::init()
{
    sandbox = std::make_unique<InstallSandbox>();
    QVERIFY(sandbox->setUp());
    install = sandbox->install;
    server = std::make_unique<FakeHttpServer>();
    QVERIFY(server->listen());
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
    manager = std::make_unique<CVersionManager>();
    probe = std::make_unique<VersionManagerProbe>(*manager);
}

void tst_replacement::cleanup()
{
    probe.reset();
    manager.reset();
    server.reset();
    sandbox.reset();
}

// Stores the installed-versions object and gives every record a file on disk.
void tst_replacement::seed(const QJsonObject &installed, const QStringList &extraFiles)
{
    if (!installed.isEmpty())
        ConfigManager::SetsoftwareVersion(installed);
    for (const QJsonValue &value : installed.value("versions").toArray()) {
        const QJsonObject r = value.toObject();
        const QString release = QString("%1/%2").arg(r.value("softwareId").toInt()).arg(r.value("version").toString());
        QVERIFY(TestEnv::writeFile(install + "/" + release + "/f.txt", oldPayload(release)));
    }
    for (const QString &path : extraFiles)
        QVERIFY(TestEnv::writeFile(install + "/" + path, "left by the client\n"));
}

void tst_replacement::serve(const QJsonArray &softwares, qint64 statedSize)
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
        server->setRoute(base + "policy.json", Behaviour{}.body(QJsonDocument(policy).toJson()));
        server->setRoute(base + "f.txt", Behaviour{}.body(payload));
    }
}

QByteArray tst_replacement::reply(QJsonArray softwares) const
{
    for (int i = 0; i < softwares.size(); ++i) {
        QJsonObject software = softwares.at(i).toObject();
        const QString release = idText(software) + "/" + software.value("version").toString();
        software.insert("policyUrl", server->url("/p/" + release + "/policy.json").toString());
        softwares.replace(i, software);
    }
    const QJsonObject data{{"url", "http://127.0.0.1/svc"}, {"callbackUrl", server->url("/cb").toString()},
                           {"productId", 7}, {"softwares", softwares}};
    return QJsonDocument(QJsonObject{{"data", data}}).toJson();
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

// The cases of the reply handling, each run to the end of its cycle. The version file and the
// tree must stay what they were when a replaced release went before its successor was
// fetched: the fixtures hold what that order gave.
void tst_replacement::endStateAsBefore_data()
{
    QTest::addColumn<QJsonObject>("installed");
    QTest::addColumn<QJsonObject>("forceRecord");
    QTest::addColumn<QJsonArray>("softwares");
    QTest::addColumn<QStringList>("extraFiles");
    QTest::addColumn<QString>("fixture");

    const QJsonObject none;
    const QStringList noFiles;
    const QJsonObject replaceable = installedOf({record(12, "1.0", "force"), record(12, "0.9"), record(13, "2.0")});
    const QJsonArray replacing{offer(12, "2.0", "force"), offer(12, "0.9"), offer(13, "2.0")};
    const QJsonArray current12{QJsonObject{{"softwareId", 12}, {"version", "1.0"}}};
    const QJsonArray current49{QJsonObject{{"softwareId", 49}, {"version", "3"}}};

    QTest::newRow("first run") << none << none
        << QJsonArray{offer(1, "1.0"), offer(2, "2.0", "force")} << noFiles << "first-run";
    QTest::newRow("forced replacement wipes the item") << replaceable << none << replacing
        << QStringList{"12/notes.txt", "12/1.0/extra/x.txt"} << "forced-replacement";
    QTest::newRow("forced replacement drops isAll") << replaceable << QJsonObject{{"isAll", true}} << replacing
        << noFiles << "forced-replacement-isall";
    QTest::newRow("forced ids are merged") << replaceable << QJsonObject{{"softwareId", QJsonArray{5, 12}}}
        << replacing << noFiles << "forced-ids-merged";
    QTest::newRow("forced release already installed") << installedOf({record(12, "1.0", "force")}) << none
        << QJsonArray{offer(12, "1.0", "force")} << noFiles << "forced-installed";
    QTest::newRow("forced offer over an ordinary install") << installedOf({record(12, "1.0")}) << none
        << QJsonArray{offer(12, "1.0", "force")} << noFiles << "forced-over-ordinary";
    QTest::newRow("forced replacement empties the records") << installedOf({record(12, "1.0", "force")}) << none
        << QJsonArray{offer(12, "2.0", "force"), offer(13, "1.0", "force")} << noFiles << "forced-empties";
    QTest::newRow("forced replacement with two successors")
        << installedOf({record(12, "1.0", "force"), record(12, "0.9")}) << none
        << QJsonArray{offer(12, "2.0", "force"), offer(12, "3.0")} << noFiles << "forced-two-successors";
    QTest::newRow("obsolete release") << installedOf({record(12, "1.0"), record(13, "1.0")}) << none
        << QJsonArray{offer(13, "1.0")} << noFiles << "obsolete";
    QTest::newRow("obsolete release in use") << installedOf({record(12, "1.0"), record(13, "1.0")}, current12)
        << none << QJsonArray{offer(13, "1.0")} << noFiles << "obsolete-in-use";
    QTest::newRow("two obsolete records in a row")
        << installedOf({record(12, "1.0"), record(12, "1.1"), record(13, "1.0")}) << none
        << QJsonArray{offer(13, "1.0")} << noFiles << "two-obsolete";
    QTest::newRow("versions are text") << installedOf({record(12, "1.1")}) << none
        << QJsonArray{offer(12, "1.10")} << noFiles << "versions-text";
    QTest::newRow("text softwareId reads as 0") << installedOf({record(0, "1.0"), record(7, "1.0")}) << none
        << QJsonArray{offer("7", "1.0")} << noFiles << "text-id";
    QTest::newRow("ordinary replacement") << installedOf({record(49, "3"), record(50, "1")}) << none
        << QJsonArray{offer(49, "4"), offer(50, "1")} << QStringList{"49/3/bin/tool.sh"} << "ordinary-replacement";
    QTest::newRow("ordinary replacement of a release in use") << installedOf({record(49, "3")}, current49) << none
        << QJsonArray{offer(49, "4")} << noFiles << "ordinary-replacement-in-use";
    QTest::newRow("withdrawn beside a replacement")
        << installedOf({record(48, "1"), record(49, "3"), record(50, "1")}) << none
        << QJsonArray{offer(49, "4"), offer(50, "1")} << noFiles << "withdrawn-beside-replacement";
}

void tst_replacement::endStateAsBefore()
{
    QFETCH(QJsonObject, installed);
    QFETCH(QJsonObject, forceRecord);
    QFETCH(QJsonArray, softwares);
    QFETCH(QStringList, extraFiles);
    QFETCH(QString, fixture);

    seed(installed, extraFiles);
    if (!forceRecord.isEmpty())
        ConfigManager::SetNeedforceVersion(forceRecord);
    serve(softwares);
    QVERIFY(runCycle(softwares));

    const QString path = QString(REPLACEMENT_FIXTURES) + "/" + fixture + ".txt";
    if (qEnvironmentVariableIsSet("WRITE_REPLACEMENT_FIXTURES"))
        QVERIFY(TestEnv::writeFile(path, snapshot()));
    QCOMPARE(QString::fromUtf8(snapshot()), QString::fromUtf8(TestEnv::readFile(path)));
}

QTEST_MAIN(tst_replacement)
#include "tst_replacement.moc"
