// The built agent, run the way the parent client runs it, against nginx as the file host and
// an in-process release-version service on 127.0.0.1 that sends the answer publish_release
// writes.

#include "e2eharness.h"
#include "fakehttpserver.h"
#include "platform.h"
#include "releasebuilder.h"
#include "releasepatch.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Releases;

namespace {

const char ServicePath[] = "/release-version/product";
const char CallbackPath[] = "/callback";
constexpr int ProductId = 7;
constexpr int RetryLimit = 5;

// Path within a release -> content.
using Files = QMap<QString, QByteArray>;

const QJsonArray Actions{QJsonObject{{"type", "unpack"}, {"target", "."}}};

QByteArray policyJson(const Files &files)
{
    QJsonArray list;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        list.append(QJsonObject{{"path", it.key()}, {"md5", QString::fromLatin1(TestEnv::md5Hex(it.value()))}});
    return QJsonDocument(QJsonObject{{"files", list}, {"actions", Actions}}).toJson();
}

// One release in the version service's answer: publish_release's options that offer it.
QStringList offer(int id, int softwareId, const QString &version, const QString &versionType,
                  const QString &tag, const QUrl &policyUrl)
{
    return {"--release-id", QString::number(id), "--software-id", QString::number(softwareId),
            "--version", version, "--version-type", versionType, "--software-tag", tag,
            "--policy-url", policyUrl.toString()};
}

// The service answers every query with the answer publish_release writes for `offers` and
// accepts every report, at its own callback address unless another is given. Empty when it
// serves, else why not.
QString serve(FakeHttpServer &service, const QList<QStringList> &offers, const QUrl &callback = QUrl())
{
    QTemporaryDir dir;
    const QString answer = dir.path() + "/answer.json";
    const QStringList addresses{
        "--service-answer", answer, "--product-id", QString::number(ProductId),
        "--service-url", service.url(ServicePath).toString(),
        "--callback-url", (callback.isEmpty() ? service.url(CallbackPath) : callback).toString()};
    for (const QStringList &release : offers) {
        QString error;
        if (!runTool(PUBLISH_BINARY, addresses + release, &error))
            return error;
    }
    service.setRoute(ServicePath, FakeHttpServer::Behaviour{}
                                      .header("Content-Type", "application/json")
                                      .body(TestEnv::readFile(answer)));
    service.setRoute(CallbackPath, FakeHttpServer::Behaviour{}.header("Content-Type", "application/json").body("{}"));
    return QString();
}

// What the parent leaves in the install directory before it starts the agent: the service
// address, so that the query sent at start reaches the fake service, and the releases
// recorded as installed.
void seed(const QString &install, const FakeHttpServer &service, const QJsonArray &installed = QJsonArray())
{
    QSettings settings(install + "/versionConfig.ini", QSettings::IniFormat);
    settings.setValue("URL/url", service.url(ServicePath).toString());
    if (!installed.isEmpty()) {
        settings.setValue("versionManager/version",
                          QString::fromUtf8(QJsonDocument(QJsonObject{{"versions", installed}}).toJson()));
    }
}

QJsonArray installedVersions(const QString &install)
{
    const QString text = setting("versionManager/version", install).toString();
    return QJsonDocument::fromJson(text.toUtf8()).object().value("versions").toArray();
}

// "softwareId/version/versionType" of every version record, in order.
QStringList installedKeys(const QString &install)
{
    QStringList out;
    for (const QJsonValue &value : installedVersions(install)) {
        const QJsonObject r = value.toObject();
        out << QString("%1/%2/%3").arg(r.value("softwareId").toInt()).arg(r.value("version").toString(),
                                                                          r.value("versionType").toString());
    }
    return out;
}

QStringList reports(const FakeHttpServer &service)
{
    QStringList out;
    for (const FakeHttpServer::Request &r : service.requestsFor(CallbackPath)) {
        out << QString::fromUtf8(r.method + " " + r.header("Content-Type") + " "
                                 + QJsonDocument::fromJson(r.body).toJson(QJsonDocument::Compact));
    }
    return out;
}

QString report(int releaseVersionId)
{
    return QString("POST application/json {\"productId\":%1,\"releaseVersionId\":%2}")
        .arg(ProductId)
        .arg(releaseVersionId);
}

// Empty when `itemDir` holds exactly the release `version` with `files`, digests matching.
QString treeMismatch(const QString &itemDir, const QString &version, const Files &files)
{
    QStringList expected;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        expected << version + "/" + it.key();
    expected.sort();
    const QStringList actual = TestEnv::listTree(itemDir);
    if (actual != expected)
        return "found [" + actual.join(", ") + "], expected [" + expected.join(", ") + "]";
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (TestEnv::md5Hex(TestEnv::readFile(itemDir + "/" + version + "/" + it.key())) != TestEnv::md5Hex(it.value()))
            return "digest of " + version + "/" + it.key() + " differs";
    }
    return QString();
}

// One system call of a trace taken with "strace -f -y": its name and what it names. A
// descriptor argument shows the path it was opened on, as "5</dir>".
struct TracedCall
{
    QString name;
    QString path; // the destination of a rename, or what a sync was called on
    QString thread;
};

// The arguments of one call, split at the commas between them (not those in quotes).
QStringList traceArguments(const QString &text)
{
    QStringList arguments{QString()};
    bool quoted = false;
    int angle = 0;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == '\\' && quoted && i + 1 < text.size()) {
            arguments.last() += text.mid(i, 2);
            ++i;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            ++angle;
        else if (!quoted && c == '>')
            --angle;
        if (!quoted && angle == 0 && c == ',') {
            arguments << QString();
            continue;
        }
        arguments.last() += c;
    }
    for (QString &argument : arguments)
        argument = argument.trimmed();
    return arguments;
}

// "5</dir>" gives "/dir"; a quoted path gives the path; AT_FDCWD gives nothing.
QString tracedPath(const QString &argument)
{
    if (argument.startsWith('"'))
        return argument.mid(1, argument.size() - 2);
    const int open = argument.indexOf('<');
    return open >= 0 ? argument.mid(open + 1, argument.size() - open - 2) : QString();
}

QList<TracedCall> readTrace(const QString &path)
{
    static const QRegularExpression call(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+0$)");
    QList<TracedCall> calls;
    QMap<QString, QString> unfinished; // pid -> the start of its call
    for (const QByteArray &raw : TestEnv::readFile(path).split('\n')) {
        QString line = QString::fromUtf8(raw);
        const QString pid = line.section(' ', 0, 0);
        if (line.endsWith(" <unfinished ...>")) {
            unfinished.insert(pid, line.left(line.size() - int(qstrlen(" <unfinished ...>"))));
            continue;
        }
        const int resumed = line.indexOf(" resumed>");
        if (line.contains(" <... ") && resumed > 0)
            line = unfinished.take(pid) + line.mid(resumed + int(qstrlen(" resumed>")));
        const QRegularExpressionMatch match = call.match(line);
        if (!match.hasMatch())
            continue;
        const QString name = match.captured(1);
        const QStringList arguments = traceArguments(match.captured(2));
        TracedCall traced{name, QString(), pid};
        if (name == "rename" && arguments.size() >= 2)
            traced.path = tracedPath(arguments.at(1));
        else if (name.startsWith("renameat") && arguments.size() >= 4) {
            const QString directory = tracedPath(arguments.at(2));
            const QString file = tracedPath(arguments.at(3));
            traced.path = file.startsWith('/') || directory.isEmpty() ? file : directory + '/' + file;
        } else if (!arguments.isEmpty())
            traced.path = tracedPath(arguments.first());
        calls << traced;
    }
    return calls;
}

} // namespace

class tst_e2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void firstInstall_data();
    void firstInstall();
    void killAndRestart();
    void withdrawnAndForced();
    void failingFileHost_data();
    void failingFileHost();
    void tls_data();
    void tls();
    void unansweredReport_data();
    void unansweredReport();
    void twoAgentsOneDirectory();
    void failureLogs_data();
    void failureLogs();
    void publishedNamesRoundTrip();
    void publishedPatchesRoundTrip();
    void publishRefusesWhatTheAgentRefuses_data();
    void publishRefusesWhatTheAgentRefuses();
    void publishLeavesOutHidden_data();
    void publishLeavesOutHidden();
    void serviceAnswerMerges();
    void fullDiskSaysWhy();
    void roomForOneRelease_data();
    void roomForOneRelease();
    void filesAreDurableBeforeTheirRecord();
    void signedRelease_data();
    void signedRelease();
    void exampleClient();

private:
    // Writes the release's files and its policy below `dir` of the webroot; returns the
    // policy's address.
    QUrl publish(const QString &dir, const Files &files, bool secure = false);

    QTemporaryDir m_binDir;
    QTemporaryDir m_caDir;
    QString m_agent;
    // A copy of the agent with release-keys.txt beside it, which names the publisher's key;
    // the other key is one it does not trust.
    QTemporaryDir m_signedBinDir;
    QString m_signedAgent;
    QString m_publisherKey;
    QString m_untrustedKey;
    NginxServer m_nginx;
};

QUrl tst_e2e::publish(const QString &dir, const Files &files, bool secure)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        TestEnv::writeFile(m_nginx.webroot() + dir + "/" + it.key(), it.value());
    TestEnv::writeFile(m_nginx.webroot() + dir + "/policy.json", policyJson(files));
    return m_nginx.url(dir + "/policy.json", secure);
}

void tst_e2e::initTestCase()
{
    QVERIFY(m_binDir.isValid() && m_caDir.isValid());
    // A directory of its own: the agent reads config.ini beside its executable.
    m_agent = m_binDir.path() + "/software_upgrade";
    QVERIFY2(QFile::copy(AGENT_BINARY, m_agent), AGENT_BINARY);

    QString error;
    QVERIFY2(makeTestCa(m_caDir.path(), &error), qPrintable(error));

    QVERIFY(m_signedBinDir.isValid());
    m_signedAgent = m_signedBinDir.path() + "/software_upgrade";
    QVERIFY(QFile::copy(AGENT_BINARY, m_signedAgent));
    m_publisherKey = m_caDir.path() + "/publisher.pem";
    m_untrustedKey = m_caDir.path() + "/untrusted.pem";
    QByteArray publicKey;
    for (const QString &key : {m_publisherKey, m_untrustedKey})
        QVERIFY2(runTool("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key}, &error), qPrintable(error));
    QVERIFY2(runTool(PUBLISH_BINARY, {"--public-key", m_publisherKey}, &error, &publicKey), qPrintable(error));
    QVERIFY(TestEnv::writeFile(m_signedBinDir.path() + "/release-keys.txt", "# the publisher\n" + publicKey));
    QVERIFY2(m_nginx.start({"throttle=/slow/ 2m", "fail=/fail/files/"}, m_caDir.path() + "/server.pem",
                           m_caDir.path() + "/server.key"),
             qPrintable(m_nginx.error()));
}

// Every test ends every process it started: no agent, wrapper or host of this run may be
// left over, naming one of its temporary directories.
void tst_e2e::cleanupTestCase()
{
    m_nginx.stop();
    const QStringList paths = QStringList{m_binDir.path(), m_signedBinDir.path(), m_caDir.path(), m_nginx.directory()}
                              + AgentProcess::installDirs();
    const QStringList left = processesNaming(paths);
    // Ended before the verdict, so a failing run leaves nothing behind either.
    killProcessesNaming(paths);
    QVERIFY2(left.isEmpty(), qPrintable("processes left running:\n" + left.join('\n')));
}

void tst_e2e::firstInstall_data()
{
    QTest::addColumn<bool>("oneInstalled");
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<QString>("suffix"); // after the install directory's path on the command line
    // With nothing recorded as installed, every item counts as forced.
    QTest::newRow("empty install directory") << false << QByteArray("force") << QString();
    QTest::newRow("one release installed") << true << QByteArray("Update_Success") << QString();
    QTest::newRow("install directory given with a trailing /") << false << QByteArray("force") << "/";
}

void tst_e2e::firstInstall()
{
    QFETCH(bool, oneInstalled);
    QFETCH(QByteArray, word);
    QFETCH(QString, suffix);
    const QString site = QString(oneInstalled ? "/first-beside" : "/first-empty") + (suffix.isEmpty() ? "" : "-slash");
    const Files core{{"app.bin", TestEnv::randomBytes(300 * 1024, 1)},
                     {"lib/core.dat", TestEnv::randomBytes(70000, 2)},
                     {"readme.txt", "core 1.0\n"}};
    const Files tools{{"tool.bin", TestEnv::randomBytes(200 * 1024, 3)},
                      {"share/data/table.bin", TestEnv::randomBytes(5000, 4)}};

    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(101, 1, "1.0", "normal", "core", publish(site + "/core/1.0", core)),
                    offer(102, 2, "2.5", "normal", "tools", publish(site + "/tools/2.5", tools))}), QString());
    QTemporaryDir install;
    seed(install.path(), service, oneInstalled ? QJsonArray{record(1, "1.0", "normal", "")} : QJsonArray());

    AgentProcess agent(m_agent, install.path() + suffix);
    agent.start();
    QVERIFY2(agent.waitFor([&] { return agent.output().contains(word); }), qPrintable(agent.failure()));

    QCOMPARE(agent.output(), word);
    QCOMPARE(status(install.path()), QString("success"));
    QVERIFY(!QFile::exists(install.path() + "/breakconfig.ini"));
    QCOMPARE(service.requestsFor(ServicePath).first().query, QByteArray("productId=7&branch=stable&profile=beta"));
    QCOMPARE(treeMismatch(install.path() + "/2", "2.5", tools), QString());
    const QJsonObject toolsRecord{{"softwareId", 2}, {"version", "2.5"}, {"versionType", "normal"},
                                  {"softwareTag", "tools"}, {"actions", Actions}};
    QCOMPARE(installedVersions(install.path()).last().toObject(), toolsRecord);
    QCOMPARE(installedKeys(install.path()), QStringList({"1/1.0/normal", "2/2.5/normal"}));
    if (oneInstalled) {
        QCOMPARE(reports(service), QStringList{report(102)});
        QVERIFY(m_nginx.hits(site + "/core/1.0/policy.json").isEmpty());
    } else {
        QCOMPARE(reports(service), QStringList({report(101), report(102)}));
        QCOMPARE(treeMismatch(install.path() + "/1", "1.0", core), QString());
    }
}

void tst_e2e::killAndRestart()
{
    // Throttled by nginx to a few seconds, so the agent is surely killed mid-file.
    const Files big{{"payload/big.bin", TestEnv::randomBytes(8 * 1024 * 1024, 5)}};
    const QString site = "/slow/big/3.0";
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(301, 3, "3.0", "normal", "big", publish(site, big))}), QString());
    QTemporaryDir install;
    seed(install.path(), service);
    const QString breakConfig = install.path() + "/breakconfig.ini";
    const auto storedOffset = [&] { return iniValue(breakConfig, "down/startpos").toULongLong(); };

    AgentProcess first(m_agent, install.path());
    first.start();
    QVERIFY2(first.waitFor([&] {
                 return iniValue(breakConfig, "down/state").toString() == "progressing" && storedOffset() > 0;
             }),
             qPrintable(first.failure()));
    first.kill();
    const quint64 offset = storedOffset();
    QVERIFY(offset < quint64(big.first().size()));
    // The unfinished file is in the staging tree; its own name holds nothing yet.
    QVERIFY(QFileInfo(install.path() + "/3/software_upgrade.staging/3.0/payload/big.bin").size() >= qint64(offset));
    QVERIFY(!QFileInfo::exists(install.path() + "/3/3.0/payload/big.bin"));

    AgentProcess second(m_agent, install.path());
    second.start();
    QVERIFY2(second.waitFor([&] { return second.output().contains("force"); }), qPrintable(second.failure()));

    QCOMPARE(status(install.path()), QString("success"));
    QVERIFY(!QFile::exists(breakConfig));
    QCOMPARE(treeMismatch(install.path() + "/3", "3.0", big), QString());
    QCOMPARE(installedKeys(install.path()), QStringList{"3/3.0/normal"});
    // nginx logs the killed transfer only once it notices the closed connection.
    QTRY_COMPARE(m_nginx.hits(site + "/payload/big.bin").size(), 2);
    QStringList ranges;
    for (const NginxServer::Hit &hit : m_nginx.hits(site + "/payload/big.bin"))
        ranges << hit.range;
    ranges.sort();
    QCOMPARE(ranges, QStringList({"bytes=0-", QString("bytes=%1-").arg(offset)}));
}

void tst_e2e::withdrawnAndForced()
{
    const Files replacement{{"bin/tool.bin", TestEnv::randomBytes(100000, 6)}, {"tool.cfg", "mode=forced\n"}};
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(101, 1, "1.0", "normal", "core", m_nginx.url("/forced/core/1.0/policy.json")),
                    offer(202, 2, "2.1", "force", "tools", publish("/forced/tools/2.1", replacement))}), QString());
    QTemporaryDir install;
    // 1/0.9 is no longer offered; item 2's installed forced release differs from the offered one.
    seed(install.path(), service, {record(1, "1.0", "normal", ""), record(1, "0.9", "normal", ""), record(2, "2.0", "force", "")});
    for (const QString &path : QStringList{"1/1.0/keep.txt", "1/0.9/old.txt", "2/2.0/tool.bin", "2/notes.txt"})
        QVERIFY(TestEnv::writeFile(install.path() + "/" + path, path.toUtf8()));

    AgentProcess agent(m_agent, install.path());
    agent.start();
    QVERIFY2(agent.waitFor([&] { return agent.output().contains("force"); }), qPrintable(agent.failure()));

    QCOMPARE(agent.output(), QByteArray("force"));
    QCOMPARE(status(install.path()), QString("success"));
    QCOMPARE(TestEnv::listTree(install.path() + "/1"), QStringList{"1.0/keep.txt"});
    // Item 2's releases are replaced; the client's file beside them stays as it was.
    QCOMPARE(TestEnv::readFile(install.path() + "/2/notes.txt"), QByteArray("2/notes.txt"));
    QVERIFY(QFile::remove(install.path() + "/2/notes.txt"));
    QCOMPARE(treeMismatch(install.path() + "/2", "2.1", replacement), QString());
    QCOMPARE(installedKeys(install.path()), QStringList({"1/1.0/normal", "2/2.1/force"}));
    QCOMPARE(reports(service), QStringList{report(202)});
}

void tst_e2e::failingFileHost_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("server error") << false;
    QTest::newRow("connection refused") << true;
}

void tst_e2e::failingFileHost()
{
    QFETCH(bool, refused);
    const Files files{{"files/a.bin", TestEnv::randomBytes(50000, 7)}};
    // A file's address is its policy's directory followed by its path, so a host that
    // refuses the files must have served the policy just before.
    std::unique_ptr<OneShotHost> oneShot;
    QUrl policyUrl;
    if (refused) {
        oneShot.reset(new OneShotHost(policyJson(files)));
        policyUrl = QUrl(QString("http://127.0.0.1:%1/gone/policy.json").arg(oneShot->port()));
    } else {
        policyUrl = publish("/fail", files);
    }
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(401, 4, "4.0", "normal", "flaky", policyUrl)}), QString());
    QTemporaryDir install;
    seed(install.path(), service);

    AgentProcess agent(m_agent, install.path());
    agent.start();
    QVERIFY2(agent.waitFor([&] { return status(install.path()) == "download_error"; }), qPrintable(agent.failure()));

    QVERIFY(installedVersions(install.path()).isEmpty());
    QVERIFY(reports(service).isEmpty());
    QCOMPARE(agent.output(), QByteArray());
    QVERIFY2(TestEnv::readFile(install.path() + "/4/4.0/files/a.bin").isEmpty(), "an error answer landed in the file");
    if (refused) {
        const int breaks = agent.log().count("download_break");
        QVERIFY2(breaks > 0 && breaks <= RetryLimit + 1, qPrintable(QString("%1 breaks").arg(breaks)));
    } else {
        // The first attempt and five retries.
        QTRY_COMPARE(m_nginx.hits("/fail/files/a.bin").size(), RetryLimit + 1);
    }
}

void tst_e2e::tls_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("test CA trusted") << true;
    QTest::newRow("test CA not trusted") << false;
}

void tst_e2e::tls()
{
    QFETCH(bool, trusted);
    const Files files{{"secure.bin", TestEnv::randomBytes(120000, 8)}, {"conf/secure.cfg", "tls=1\n"}};
    const QString site = trusted ? "/tls-trusted/5.0" : "/tls-untrusted/5.0";
    QStringList wrapper;
    if (trusted) {
        // The agent trusts the platform store only. For this run alone the store is the test
        // CA: a private mount namespace puts its directory over the system one.
        const QString certs = m_caDir.path() + "/certs";
        const QString mount = "mount --bind \"$0\" /etc/ssl/certs";
        QString error;
        if (!runTool("unshare", {"-m", "sh", "-c", mount, certs}, &error))
            QSKIP(qPrintable("cannot place the test CA in a private mount namespace: " + error));
        wrapper = QStringList{"unshare", "-m", "sh", "-c", mount + " && exec \"$@\"", certs};
    }
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(501, 5, "5.0", "normal", "secure", publish(site, files, true))}), QString());
    QTemporaryDir install;
    seed(install.path(), service);

    AgentProcess agent(m_agent, install.path());
    agent.start(wrapper);
    if (trusted) {
        QVERIFY2(agent.waitFor([&] { return agent.output().contains("force"); }), qPrintable(agent.failure()));
        QCOMPARE(status(install.path()), QString("success"));
        QCOMPARE(treeMismatch(install.path() + "/5", "5.0", files), QString());
        QCOMPARE(installedKeys(install.path()), QStringList{"5/5.0/normal"});
        QCOMPARE(reports(service), QStringList{report(501)});
        for (const QString &path : {site + "/policy.json", site + "/secure.bin", site + "/conf/secure.cfg"}) {
            const QList<NginxServer::Hit> hits = m_nginx.hits(path);
            QVERIFY2(!hits.isEmpty(), qPrintable(path));
            for (const NginxServer::Hit &hit : hits)
                QCOMPARE(hit.protocol, QString("HTTP/1.1"));
        }
    } else {
        QVERIFY2(agent.waitFor([&] { return status(install.path()) == "policy_download_error"; }),
                 qPrintable(agent.failure()));
        QVERIFY(!QFileInfo::exists(install.path() + "/5"));
        QVERIFY(installedVersions(install.path()).isEmpty());
        QCOMPARE(agent.output(), QByteArray());
        // Refused in the handshake: not one request reached the server.
        QVERIFY(m_nginx.hits(site + "/policy.json").isEmpty());
    }
}

void tst_e2e::unansweredReport_data()
{
    QTest::addColumn<bool>("hostDown"); // the callback host refuses connections; else it never answers
    QTest::addColumn<QList<int>>("releases");
    QTest::newRow("never answered") << false << QList<int>{601};
    QTest::newRow("host down, two releases in one cycle") << true << QList<int>{611, 612};
}

// Reports that go unanswered stay owed, every one of them, and the next run sends them.
void tst_e2e::unansweredReport()
{
    QFETCH(bool, hostDown);
    QFETCH(QList<int>, releases);
    FakeHttpServer service;
    QVERIFY(service.listen());
    QList<QStringList> offers;
    QStringList keys;
    QMap<int, Files> trees;
    QStringList owed;
    for (int id : releases) {
        const int item = id - 600;
        const QString version = QString("%1.0").arg(item);
        trees[item] = Files{{"held.bin", TestEnv::randomBytes(10000, id)}};
        offers.append(offer(id, item, version, "normal", "held", publish(QString("/held/%1").arg(id), trees[item])));
        keys << QString("%1/%2/normal").arg(item).arg(version);
        owed << report(id);
    }
    const QUrl down(QString("http://127.0.0.1:%1%2").arg(FakeHttpServer::refusingPort()).arg(CallbackPath));
    QCOMPARE(serve(service, offers, hostDown ? down : QUrl()), QString());
    service.setRoute(CallbackPath, FakeHttpServer::Behaviour{}.holdBack());
    QTemporaryDir install;
    seed(install.path(), service);

    AgentProcess agent(m_agent, install.path());
    agent.start();
    // The agent gives up on a report that is not answered after its own limit of half a minute.
    QVERIFY2(agent.waitFor([&] { return agent.output().contains("force"); }, 120000), qPrintable(agent.failure()));

    QCOMPARE(status(install.path()), QString("success"));
    QCOMPARE(installedKeys(install.path()), keys);
    QCOMPARE(reports(service), hostDown ? QStringList() : owed);
    for (auto it = trees.cbegin(); it != trees.cend(); ++it)
        QCOMPARE(treeMismatch(install.path() + "/" + QString::number(it.key()), QString("%1.0").arg(it.key()), it.value()),
                 QString());
    QCOMPARE(owedReports(install.path()), releases);
    agent.kill();

    // The next run still owes the reports, and sends them after its first reply.
    QCOMPARE(serve(service, offers), QString());
    AgentProcess next(m_agent, install.path());
    next.start();
    QVERIFY2(next.waitFor([&] { return owedReports(install.path()).isEmpty(); }), qPrintable(next.failure()));
    QCOMPARE(reports(service), (hostDown ? QStringList() : owed) + owed);
}

void tst_e2e::failureLogs_data()
{
    QTest::addColumn<bool>("report"); // the installation report fails, else the version query
    QTest::addColumn<QString>("line");

    QTest::newRow("version query, untrusted certificate")
        << false
        << R"(version query failed: url = https://127\.0\.0\.1:\d+/release-version/product\?productId=7&branch=stable&profile=beta NetworkError = 6 \(.+\)\n)";
    QTest::newRow("installation report, untrusted certificate")
        << true << R"(installation report failed: url = https://127\.0\.0\.1:\d+/callback NetworkError = 6 \(.+\)\n)";
}

// A machine that never updates, or never reports, says why in its log: here a host whose
// certificate the platform does not trust.
void tst_e2e::failureLogs()
{
    QFETCH(bool, report);
    QFETCH(QString, line);
    FakeHttpServer service;
    QVERIFY(service.listen());
    QTemporaryDir install;
    if (report) {
        const Files files{{"r.bin", TestEnv::randomBytes(1000, 10)}};
        QCOMPARE(serve(service, {offer(701, 7, "7.0", "normal", "r", publish("/report-tls/7.0", files))},
              m_nginx.url(CallbackPath, true)), QString());
        seed(install.path(), service);
    } else {
        QSettings(install.path() + "/versionConfig.ini", QSettings::IniFormat)
            .setValue("URL/url", m_nginx.url(ServicePath, true).toString());
    }

    AgentProcess agent(m_agent, install.path());
    agent.start();
    const QRegularExpression why(line);
    QVERIFY2(agent.waitFor([&] { return why.match(agent.log()).hasMatch(); }), qPrintable(agent.failure()));

    if (report) {
        QVERIFY2(agent.waitFor([&] { return agent.output().contains("force"); }), qPrintable(agent.failure()));
        QCOMPARE(installedKeys(install.path()), QStringList{"7/7.0/normal"});
        QCOMPARE(owedReports(install.path()), QList<int>{701});
    } else {
        QCOMPARE(setting("callbackUrl/url", install.path()).toString(), QString());
    }
}

// A client restarted while its agent runs starts a second one on the same directory.
void tst_e2e::twoAgentsOneDirectory()
{
    const Files files{{"pair.bin", TestEnv::randomBytes(1024 * 1024, 10)}, {"notes/pair.txt", "two agents\n"}};
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(801, 8, "8.0", "normal", "pair", publish("/pair/8.0", files))}), QString());
    QTemporaryDir install;
    seed(install.path(), service);

    AgentProcess first(m_agent, install.path());
    AgentProcess second(m_agent, install.path() + "/");
    first.start();
    second.start();
    QVERIFY2(first.waitFor([&] { return first.output().contains("force") || second.output().contains("force"); }),
             qPrintable(first.failure()));
    AgentProcess &worker = first.output().isEmpty() ? second : first;
    AgentProcess &waiting = first.output().isEmpty() ? first : second;
    const QString waitLine = QString("another agent, process id %1 ").arg(worker.processId());
    QVERIFY2(waiting.waitFor([&] { return waiting.log().contains(waitLine); }), qPrintable(waiting.failure()));

    QCOMPARE(worker.output(), QByteArray("force"));
    QCOMPARE(waiting.output(), QByteArray());
    QCOMPARE(status(install.path()), QString("success"));
    QCOMPARE(installedKeys(install.path()), QStringList{"8/8.0/normal"});
    QCOMPARE(reports(service), QStringList{report(801)});
    QCOMPARE(treeMismatch(install.path() + "/8", "8.0", files), QString());
    QCOMPARE(service.requestsFor(ServicePath).size(), 1);
    QTRY_COMPARE(m_nginx.hits("/pair/8.0/pair.bin").size(), 1);
    QVERIFY(!waiting.log().contains("?productId="));
}

// Names that change a URL unless encoded, names outside ASCII, and an empty file:
// publish_release lays them out, nginx serves them as they are, and the agent installs
// exactly these files. ("?" and "*" would belong here, but Windows cannot hold them.)
void tst_e2e::publishedNamesRoundTrip()
{
    const Files files{{"a b#c%e;f[1].txt", TestEnv::randomBytes(3000, 10)},
                      {QString::fromUtf8("r\u00e9sum\u00e9 \u540d/\u00fc.txt"), "non-ASCII\n"},
                      {"100%/x+y&z=1,2!'()$@~.bin", TestEnv::randomBytes(70000, 11)},
                      {"empty.dat", QByteArray()},
                      {"plain/core.dll", TestEnv::randomBytes(5000, 12)}};
    QTemporaryDir release;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(TestEnv::writeFile(release.path() + "/" + it.key(), it.value()));
    QString error;
    QVERIFY2(runTool(PUBLISH_BINARY, {release.path(), m_nginx.webroot() + "/names/8.0"}, &error), qPrintable(error));

    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(801, 8, "8.0", "normal", "names", m_nginx.url("/names/8.0/policy.json"))}), QString());
    QTemporaryDir install;
    seed(install.path(), service);

    AgentProcess agent(m_agent, install.path());
    agent.start();
    QVERIFY2(agent.waitFor([&] { return agent.output().contains("force"); }), qPrintable(agent.failure()));

    QCOMPARE(status(install.path()), QString("success"));
    QCOMPARE(treeMismatch(install.path() + "/8", "8.0", files), QString());
    QCOMPARE(installedKeys(install.path()), QStringList{"8/8.0/normal"});
    QCOMPARE(reports(service), QStringList{report(801)});
    // Each file was asked for once, by its own name. (nginx logs the bytes of a non-ASCII
    // name escaped, and answers an empty file with 200 where other hosts send 416.)
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it.key().contains(QChar(0x540d)))
            continue;
        const auto hits = m_nginx.hits("/names/8.0/" + it.key());
        QCOMPARE(hits.size(), 1);
        if (!it.value().isEmpty())
            QCOMPARE(hits.first().status, 206);
    }
}

// An update published with --previous and served by nginx: the agent that holds the earlier
// release fetches the patches and the new files alone, and ends with the new release whole.
void tst_e2e::publishedPatchesRoundTrip()
{
    const QByteArray core = TestEnv::randomBytes(600000, 20);
    QByteArray changedCore = core;
    changedCore.replace(100000, 24, "a function that changed.");
    changedCore.insert(400000, TestEnv::randomBytes(3000, 21));
    const Files first{{"bin/core.so", core},
                      {"bin/tool", TestEnv::randomBytes(80000, 22)},
                      {"share/same.txt", "unchanged\n"},
                      {"old.dat", TestEnv::randomBytes(5000, 23)}};
    const Files second{{"bin/core.so", changedCore},
                       {"bin/tool", TestEnv::randomBytes(80000, 24)}, // rebuilt whole: no patch pays
                       {"share/same.txt", "unchanged\n"},
                       {"new.dat", TestEnv::randomBytes(7000, 25)}};
    QTemporaryDir sources;
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        QVERIFY(TestEnv::writeFile(sources.path() + "/1.0/" + it.key(), it.value()));
    for (auto it = second.cbegin(); it != second.cend(); ++it)
        QVERIFY(TestEnv::writeFile(sources.path() + "/1.1/" + it.key(), it.value()));
    const QString releases = m_nginx.webroot() + "/patched/";
    QString error;
    QVERIFY2(runTool(PUBLISH_BINARY, {sources.path() + "/1.0", releases + "1.0"}, &error), qPrintable(error));
    QVERIFY2(
        runTool(PUBLISH_BINARY, {"--previous", releases + "1.0", sources.path() + "/1.1", releases + "1.1"}, &error),
        qPrintable(error));
    const QStringList patches = QDir(releases + "1.1/" + PatchDirName).entryList(QDir::Files);
    QCOMPARE(patches.size(), 1);

    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(901, 9, "1.1", "normal", "core", m_nginx.url("/patched/1.1/policy.json"))}),
             QString());
    QTemporaryDir install;
    seed(install.path(), service, {record(9, "1.0", "normal", "")});
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        QVERIFY(TestEnv::writeFile(install.path() + "/9/1.0/" + it.key(), it.value()));

    AgentProcess agent(m_agent, install.path());
    agent.start();
    QVERIFY2(agent.waitFor([&] { return !agent.output().isEmpty(); }), qPrintable(agent.failure()));
    QCOMPARE(status(install.path()), QString("success"));
    QCOMPARE(treeMismatch(install.path() + "/9", "1.1", second), QString());
    QCOMPARE(installedKeys(install.path()), QStringList{"9/1.1/normal"});
    // The patch and the new files, each once; nothing the agent could make or copy.
    QCOMPARE(m_nginx.hits("/patched/1.1/" + PatchDirName + "/" + patches.first()).size(), 1);
    QCOMPARE(m_nginx.hits("/patched/1.1/bin/tool").size(), 1);
    QCOMPARE(m_nginx.hits("/patched/1.1/new.dat").size(), 1);
    QCOMPARE(m_nginx.hits("/patched/1.1/bin/core.so").size(), 0);
    QCOMPARE(m_nginx.hits("/patched/1.1/share/same.txt").size(), 0);
}

void tst_e2e::publishRefusesWhatTheAgentRefuses_data()
{
    QTest::addColumn<QStringList>("names"); // files written in the release directory, beside ok.txt
    QTest::addColumn<QString>("link");       // "name>target": a link in the release directory
    QTest::addColumn<QString>("outputLink"); // a link inside the output directory to a directory outside
    QTest::addColumn<QString>("shown");      // what the message names
    const auto name = [](const QString &n) { return QStringList{n}; };
    QTest::newRow("device") << name("CON") << "" << "" << "CON";
    QTest::newRow("device with an extension") << name("nul.txt") << "" << "" << "nul.txt";
    QTest::newRow("device as a directory") << name("bin/Com1/x.dll") << "" << "" << "bin/Com1/x.dll";
    QTest::newRow("console input") << name("CONIN$") << "" << "" << "CONIN$";
    QTest::newRow("console output with an extension") << name("conout$.log") << "" << "" << "conout$.log";
    QTest::newRow("port 0") << name("bin/COM0.dll") << "" << "" << "bin/COM0.dll";
    QTest::newRow("printer 0") << name("LPT0") << "" << "" << "LPT0";
    QTest::newRow("trailing dot") << name("notes.") << "" << "" << "notes.";
    QTest::newRow("trailing space") << name("notes ") << "" << "" << "notes ";
    QTest::newRow("directory with a trailing space") << name("bin /x.dll") << "" << "" << "bin /x.dll";
    QTest::newRow("backslash") << name("bin\\core.dll") << "" << "" << "bin\\core.dll";
    QTest::newRow("colon") << name("a:b") << "" << "" << "a:b";
    // Names Windows cannot create, though the agent on Linux could.
    QTest::newRow("pipe") << name("a|b.txt") << "" << "" << "a|b.txt";
    QTest::newRow("question mark") << name("bin/why?.txt") << "" << "" << "bin/why?.txt";
    QTest::newRow("asterisk") << name("*.dll") << "" << "" << "*.dll";
    QTest::newRow("angle brackets") << name("<b>.txt") << "" << "" << "<b>.txt";
    QTest::newRow("double quote") << name("\"q\".txt") << "" << "" << "\"q\".txt";
    QTest::newRow("newline") << name("two\nlines.txt") << "" << "" << "two\\x0alines.txt";
    // One directory on Windows holds only one of each.
    QTest::newRow("names apart only in case") << QStringList{"A.txt", "a.txt"} << "" << "" << "A.txt";
    QTest::newRow("directories apart only in case")
        << QStringList{"Bin/x.dll", "bin/y.dll"} << "" << "" << "Bin";
    QTest::newRow("the policy's name in other letters") << name("Policy.json") << "" << "" << "Policy.json";
    // A link's content lives elsewhere and may change after the policy lists it.
    QTest::newRow("link to a file outside") << QStringList() << "linked.txt>OUTSIDE/secret.txt" << ""
                                            << "linked.txt";
    QTest::newRow("link to a file inside") << QStringList() << "alias.txt>ok.txt" << "" << "alias.txt";
    QTest::newRow("link to a directory") << QStringList() << "lib>OUTSIDE" << "" << "lib";
    QTest::newRow("link inside the output directory") << name("bin/x.dll") << "" << "bin" << "out/bin";
}

// Everything is judged before anything is written: a refused release leaves the output
// directory, and whatever a link in it leads to, as they were.
void tst_e2e::publishRefusesWhatTheAgentRefuses()
{
    QFETCH(QStringList, names);
    QFETCH(QString, link);
    QFETCH(QString, outputLink);
    QFETCH(QString, shown);
    QTemporaryDir release;
    QTemporaryDir output;
    QTemporaryDir outside;
    QVERIFY(TestEnv::writeFile(outside.path() + "/secret.txt", "outside"));
    QVERIFY(TestEnv::writeFile(release.path() + "/ok.txt", "ok"));
    for (const QString &name : names)
        QVERIFY(TestEnv::writeFile(release.path() + "/" + name, "refused"));
    if (!link.isEmpty()) {
        const QStringList parts = link.split('>');
        QString target = parts.at(1);
        target.replace("OUTSIDE", outside.path());
        QVERIFY(QFile::link(target, release.path() + "/" + parts.at(0)));
    }
    const QString out = output.path() + "/out";
    if (!outputLink.isEmpty()) {
        QVERIFY(QDir().mkpath(out));
        QVERIFY(QFile::link(outside.path(), out + "/" + outputLink));
    }
    const QStringList outputBefore = TestEnv::listTree(output.path());

    QProcess publish;
    publish.start(PUBLISH_BINARY, {release.path(), out});
    QVERIFY(publish.waitForFinished(60000));
    QCOMPARE(publish.exitStatus(), QProcess::NormalExit);
    QCOMPARE(publish.exitCode(), 1);
    const QByteArray error = publish.readAllStandardError();
    QVERIFY2(error.contains(shown.toUtf8()), "the refused name is not named: " + error);
    QCOMPARE(TestEnv::listTree(output.path()), outputBefore);
    QCOMPARE(TestEnv::listTree(outside.path()), QStringList{"secret.txt"});
}

void tst_e2e::publishLeavesOutHidden_data()
{
    QTest::addColumn<bool>("includeHidden");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("by default") << false << QStringList{"bin/app.bin", "ok.txt"};
    QTest::newRow("--include-hidden")
        << true << QStringList{".hidden", ".vcs/config", "bin/.cache/x", "bin/app.bin", "ok.txt"};
}

// A release directory that is also a working copy, or holds an editor's leftovers, publishes
// only the release.
void tst_e2e::publishLeavesOutHidden()
{
    QFETCH(bool, includeHidden);
    QFETCH(QStringList, listed);
    QTemporaryDir release;
    QTemporaryDir output;
    for (const QString &path : QStringList{".hidden", ".vcs/config", "bin/.cache/x", "bin/app.bin", "ok.txt"})
        QVERIFY(TestEnv::writeFile(release.path() + "/" + path, path.toUtf8()));
    QStringList arguments{release.path(), output.path()};
    if (includeHidden)
        arguments.prepend("--include-hidden");
    QString error;
    QVERIFY2(runTool(PUBLISH_BINARY, arguments, &error), qPrintable(error));

    const QJsonObject policy = QJsonDocument::fromJson(TestEnv::readFile(output.path() + "/policy.json")).object();
    QStringList paths;
    for (const QJsonValue &file : policy.value("files").toArray())
        paths << file.toObject().value("path").toString();
    QCOMPARE(paths, listed);
    QCOMPARE(TestEnv::listTree(output.path()), QStringList(listed) << "policy.json");
}

// One answer built release by release: a later release of an item takes its place, the
// other items and the addresses stay, and an answer that cannot be made publishes nothing.
void tst_e2e::serviceAnswerMerges()
{
    QTemporaryDir dir;
    const QString answer = dir.path() + "/service/7/stable/beta.json";
    const QStringList addresses{"--product-id", "7", "--service-url", "http://127.0.0.1:1/svc",
                                "--callback-url", "http://127.0.0.1:1/cb"};
    const auto offerIn = [&](const QString &file, const QStringList &arguments, QString *error) {
        return runTool(PUBLISH_BINARY, QStringList{"--service-answer", file} + arguments, error);
    };
    const auto softwares = [&] {
        QStringList out;
        const QJsonObject data = QJsonDocument::fromJson(TestEnv::readFile(answer)).object().value("data").toObject();
        for (const QJsonValue &value : data.value("softwares").toArray()) {
            const QJsonObject o = value.toObject();
            out << QString("%1/%2/%3/%4/%5").arg(o.value("softwareId").toInt()).arg(o.value("version").toString())
                       .arg(o.value("versionType").toString()).arg(o.value("id").toInt()).arg(o.value("policyUrl").toString());
        }
        return out;
    };
    QString error;

    // A new answer needs its addresses.
    QVERIFY(!offerIn(answer, offer(11, 1, "1.0", "normal", "a", QUrl("http://h/1/1.0/policy.json")), &error));
    QVERIFY2(error.contains("--service-url"), qPrintable(error));
    QVERIFY(!QFileInfo::exists(answer));

    QVERIFY2(offerIn(answer, addresses + offer(11, 1, "1.0", "normal", "a", QUrl("http://h/1/1.0/policy.json")), &error),
             qPrintable(error));
    QVERIFY2(offerIn(answer, offer(21, 2, "2.0", "force", "b", QUrl("http://h/2/2.0/policy.json")), &error),
             qPrintable(error));
    QVERIFY2(offerIn(answer, offer(12, 1, "1.1", "normal", "a", QUrl("http://h/1/1.1/policy.json")), &error),
             qPrintable(error));
    QCOMPARE(softwares(), QStringList({"1/1.1/normal/12/http://h/1/1.1/policy.json",
                                       "2/2.0/force/21/http://h/2/2.0/policy.json"}));
    const QJsonObject data = QJsonDocument::fromJson(TestEnv::readFile(answer)).object().value("data").toObject();
    QCOMPARE(data.value("url").toString(), QString("http://127.0.0.1:1/svc"));
    QCOMPARE(data.value("callbackUrl").toString(), QString("http://127.0.0.1:1/cb"));
    QCOMPARE(data.value("productId").toInt(), 7);

    // A file that is no answer stays as it is, and the release beside it is not published.
    const QString notAnswer = dir.path() + "/notes.json";
    QVERIFY(TestEnv::writeFile(notAnswer, "[1, 2]"));
    QTemporaryDir release;
    QVERIFY(TestEnv::writeFile(release.path() + "/a.bin", "a"));
    const QString output = dir.path() + "/www/1/1.2";
    QVERIFY(!offerIn(notAnswer, addresses + offer(13, 1, "1.2", "normal", "a", QUrl("http://h/1/1.2/policy.json"))
                                    + QStringList{release.path(), output},
                     &error));
    QCOMPARE(TestEnv::readFile(notAnswer), QByteArray("[1, 2]"));
    QVERIFY(!QFileInfo::exists(output));
}

// A release directory on a file system that fills up: the log names the file and the
// system's reason, the attempt leaves no file behind, and the cycle ends.
void tst_e2e::fullDiskSaysWhy()
{
    const Files files{{"big.bin", TestEnv::randomBytes(1024 * 1024, 13)}};
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(901, 9, "9.0", "normal", "full", publish("/full/9.0", files))}), QString());
    QTemporaryDir install;
    seed(install.path(), service);
    // A small file system over the item's directory, for this run alone.
    const QString itemDir = install.path() + "/9";
    QVERIFY(QDir().mkpath(itemDir));
    const QString mount = "mount -t tmpfs -o size=256k tmpfs \"$0\"";
    QString error;
    if (!runTool("unshare", {"-m", "sh", "-c", mount, itemDir}, &error))
        QSKIP(qPrintable("cannot mount a small file system in a private mount namespace: " + error));

    AgentProcess agent(m_agent, install.path());
    agent.start({"unshare", "-m", "sh", "-c", mount + " && exec \"$@\"", itemDir});
    QVERIFY2(agent.waitFor([&] { return status(install.path()) == "download_error"; }), qPrintable(agent.failure()));

    const QString target = itemDir + "/9.0/big.bin";
    // The status is on disk before the agent's last lines have been read from its pipe: the
    // failed attempt's outcome is handled before its line is written.
    QVERIFY2(
        agent.waitFor([&] { return agent.log().contains("cannot write " + target + ": No space left on device"); }),
        qPrintable(agent.failure()));
    QVERIFY2(!agent.log().contains("Unknown error"), qPrintable(agent.failure()));
    QVERIFY(installedVersions(install.path()).isEmpty());
    // The record counts what the file held when the last attempt failed.
    QVERIFY(iniValue(install.path() + "/breakconfig.ini", "down/startpos").toULongLong() < 256 * 1024);
    QCOMPARE(iniValue(install.path() + "/breakconfig.ini", "down/state").toString(), QString("write_fail"));
}

// An item on a volume of its own. A replaced release stays beside its successor while the
// volume holds both. Where signed policies show that it cannot, the old release goes first
// and the update still succeeds; unsigned sizes never remove it: the update fails for lack of
// room instead, and the old release stays whole.
void tst_e2e::roomForOneRelease_data()
{
    QTest::addColumn<QString>("volumeSize");
    QTest::addColumn<bool>("signedPolicy");
    QTest::addColumn<QString>("outcome"); // "kept beside", "removed first", "no room"
    QTest::newRow("room for both") << "2m" << false << "kept beside";
    QTest::newRow("room for one, signed") << "1m" << true << "removed first";
    QTest::newRow("room for one, unsigned") << "1m" << false << "no room";
}

void tst_e2e::roomForOneRelease()
{
    QFETCH(QString, volumeSize);
    QFETCH(bool, signedPolicy);
    QFETCH(QString, outcome);

    QTemporaryDir release;
    const QByteArray payload = TestEnv::randomBytes(600 * 1024, 16);
    QVERIFY(TestEnv::writeFile(release.path() + "/big.bin", payload));
    const QString site = "/room-" + volumeSize + (signedPolicy ? "-signed" : "") + "/9.0";
    QString error;
    QStringList publish{release.path(), m_nginx.webroot() + site};
    if (signedPolicy)
        publish = QStringList{"--key", m_publisherKey, "--software-id", "9", "--version", "9.0"} + publish;
    QVERIFY2(runTool(PUBLISH_BINARY, publish, &error), qPrintable(error));
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(901, 9, "9.0", "normal", "room", m_nginx.url(site + "/policy.json"))}), QString());
    QTemporaryDir install;
    seed(install.path(), service, QJsonArray{record(9, "8.0", "normal", "")});
    QTemporaryDir old;
    QVERIFY(TestEnv::writeFile(old.path() + "/8.0/big.bin", TestEnv::randomBytes(600 * 1024, 17)));
    const QString itemDir = install.path() + "/9";
    QVERIFY(QDir().mkpath(itemDir));
    // The item's volume, holding the old release, for this run alone.
    const QString mount = "mount -t tmpfs -o size=" + volumeSize + " tmpfs \"$0\" && cp -R \"$1\"/. \"$0\"";
    if (!runTool("unshare", {"-m", "sh", "-c", mount, itemDir, old.path()}, &error))
        QSKIP(qPrintable("cannot mount a small file system in a private mount namespace: " + error));

    AgentProcess agent(signedPolicy ? m_signedAgent : m_agent, install.path());
    agent.start({"unshare", "-m", "sh", "-c", mount + " && shift && exec \"$@\"", itemDir, old.path()});
    const QRegularExpression fallback("(\\d+) bytes to fetch, (\\d+) free in " + QRegularExpression::escape(itemDir));
    if (outcome == "no room") {
        // The status is saved before the line that says why reaches the log.
        QVERIFY2(agent.waitFor([&] {
            return status(install.path()) == "download_error"
                   && agent.log().contains("no room for the update beside the releases it replaces");
        }),
                 qPrintable(agent.failure()));
        QCOMPARE(installedKeys(install.path()), QStringList{"9/8.0/normal"});
        QVERIFY(m_nginx.hits(site + "/big.bin").isEmpty());
    } else {
        QVERIFY2(agent.waitFor([&] { return agent.output().contains("Update_Success"); }), qPrintable(agent.failure()));
        QCOMPARE(status(install.path()), QString("success"));
        QCOMPARE(installedKeys(install.path()), QStringList{"9/9.0/normal"});
    }
    const QRegularExpressionMatch match = fallback.match(agent.log());
    QCOMPARE(match.hasMatch(), outcome != "kept beside");
    if (match.hasMatch()) {
        QCOMPARE(match.captured(1).toLongLong(), qint64(payload.size()));
        QVERIFY(match.captured(2).toLongLong() < payload.size());
        qInfo().noquote() << match.captured(0);
    }
}

void tst_e2e::signedRelease_data()
{
    QTest::addColumn<bool>("tampered");
    QTest::newRow("signed by the publisher") << false;
    QTest::newRow("tampered, re-signed with an untrusted key") << true;
}

// publish_release signs with a key that openssl made; an agent that trusts it installs the
// release. Someone who changes a file on the host and rewrites its policy to match can sign it
// only with a key of their own: the agent then fetches nothing past the policy and its
// signature, and records nothing.
void tst_e2e::signedRelease()
{
    QFETCH(bool, tampered);
    const QString site = tampered ? "/signed-tampered/10.0" : "/signed/10.0";
    const Files files{{"bin/app.bin", TestEnv::randomBytes(200000, 14)}, {"readme.txt", "signed\n"}};
    QTemporaryDir release;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(TestEnv::writeFile(release.path() + "/" + it.key(), it.value()));
    const auto publishWith = [&](const QString &key) {
        QString error;
        const bool ok = runTool(PUBLISH_BINARY, {"--key", key, "--software-id", "10", "--version", "10.0",
                                                 release.path(), m_nginx.webroot() + site},
                                &error);
        return ok ? QString() : error;
    };
    QCOMPARE(publishWith(m_publisherKey), QString());
    if (tampered) {
        QVERIFY(TestEnv::writeFile(release.path() + "/bin/app.bin", TestEnv::randomBytes(200000, 15)));
        QCOMPARE(publishWith(m_untrustedKey), QString());
    }
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(1001, 10, "10.0", "normal", "signed", m_nginx.url(site + "/policy.json"))}), QString());
    QTemporaryDir install;
    seed(install.path(), service);

    AgentProcess agent(m_signedAgent, install.path());
    agent.start();
    if (!tampered) {
        QVERIFY2(agent.waitFor([&] { return agent.output().contains("force"); }), qPrintable(agent.failure()));
        QCOMPARE(status(install.path()), QString("success"));
        QCOMPARE(treeMismatch(install.path() + "/10", "10.0", files), QString());
        QCOMPARE(installedKeys(install.path()), QStringList{"10/10.0/normal"});
        QCOMPARE(reports(service), QStringList{report(1001)});
        QCOMPARE(m_nginx.hits(site + "/policy.json.sig").size(), 1);
        return;
    }
    QVERIFY2(agent.waitFor([&] { return status(install.path()) == "policy_download_error"; }),
             qPrintable(agent.failure()));
    // The status is read from the file at once, the log from a pipe as it is read.
    QVERIFY2(agent.waitFor(
                 [&] { return agent.log().contains("refused: its signature verifies under none of the release keys"); }),
             qPrintable(agent.failure()));
    QVERIFY(installedVersions(install.path()).isEmpty());
    QVERIFY(reports(service).isEmpty());
    QCOMPARE(agent.output(), QByteArray());
    QVERIFY(!QFileInfo::exists(install.path() + "/10"));
    // Six attempts at the policy; the sixth ends the cycle before its signature is fetched.
    QCOMPARE(m_nginx.hits(site + "/policy.json").size(), RetryLimit + 1);
    QCOMPARE(m_nginx.hits(site + "/policy.json.sig").size(), RetryLimit);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(m_nginx.hits(site + "/" + it.key()).isEmpty());
}

// A power cut must never leave a release recorded whose files are not on the disk: each file's
// bytes, and the entries of its directory and of each one above it that name it, are on stable
// storage before the save of the record that names it. Only the agent's own files and
// directories are synced, never the whole volume, and the files on a thread of their own while
// the next one is fetched. Read from the system calls of a real install.
void tst_e2e::filesAreDurableBeforeTheirRecord()
{
#if PORTABLE_BUILD()
    QSKIP("a release's files and directories are synced before their record only with the system's own "
          "calls (fdatasync and fsync here, a commit of each file on Windows); Qt alone has no sync");
#endif
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed (scripts/setup.sh installs it)");
    QTemporaryDir traceDir;
    const QString trace = traceDir.path() + "/trace";
    QString error;
    if (!runTool(strace, {"-o", trace, "true"}, &error))
        QSKIP(qPrintable("this machine does not let strace trace: " + error));

    const Files files{{"app.bin", TestEnv::randomBytes(300 * 1024, 21)},
                      {"lib/core.dat", TestEnv::randomBytes(70000, 22)},
                      {"share/doc/readme.txt", "durable 1.0\n"}};
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(111, 11, "1.0", "normal", "durable", publish("/durable/1.0", files))}), QString());
    QTemporaryDir install;
    seed(install.path(), service);
    // One file is in place already, as a run killed before its record leaves it: its bytes and
    // its name may still be in the system's cache alone.
    const QString present = "share/doc/readme.txt";
    QVERIFY(QDir().mkpath(install.path() + "/11/1.0/share/doc"));
    QVERIFY(TestEnv::writeFile(install.path() + "/11/1.0/" + present, files.value(present)));

    AgentProcess agent(m_agent, install.path());
    agent.start(
        {strace, "-f", "-y", "-qq", "-e", "trace=sync,syncfs,fsync,fdatasync,rename,renameat,renameat2", "-o", trace});
    QVERIFY2(agent.waitFor([&] { return agent.output().contains("force"); }), qPrintable(agent.failure()));
    agent.kill();
    QCOMPARE(installedKeys(install.path()), QStringList{"11/1.0/normal"});
    QCOMPARE(treeMismatch(install.path() + "/11", "1.0", files), QString());

    const QList<TracedCall> calls = readTrace(trace);
    for (const TracedCall &call : calls)
        QVERIFY2(call.name != "sync" && call.name != "syncfs", qPrintable(call.name + " syncs the whole volume"));
    const QString root = QFileInfo(install.path()).canonicalFilePath();
    const QString versionFile = root + "/versionConfig.ini";
    // Where each file took its name, and the first save of the version file after the last of
    // them: the one that records the release.
    QMap<QString, int> renamed;
    for (int i = 0; i < calls.size(); ++i) {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (calls.at(i).name.startsWith("rename") && calls.at(i).path == root + "/11/1.0/" + it.key())
                renamed.insert(it.key(), i);
        }
    }
    QCOMPARE(renamed.keys(), (QStringList{"app.bin", "lib/core.dat"}));
    int recorded = -1;
    for (int i = qMax(renamed.value("app.bin"), renamed.value("lib/core.dat")) + 1; i < calls.size() && recorded < 0;
         ++i) {
        if (calls.at(i).name.startsWith("rename") && calls.at(i).path == versionFile)
            recorded = i;
    }
    QVERIFY2(recorded >= 0, "no save of the version file after the release's files");
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString finalPath = root + "/11/1.0/" + it.key();
        bool bytesSynced = false;
        for (int i = renamed.value(it.key(), 0); i < recorded; ++i) {
            const TracedCall &call = calls.at(i);
            bytesSynced = bytesSynced
                          || ((call.name == "fdatasync" || call.name == "fsync") && call.path == finalPath
                              && call.thread != calls.at(recorded).thread);
        }
        QVERIFY2(bytesSynced, qPrintable(finalPath + " was not synced, on a thread of its own, before its record"));
        for (QString directory = QFileInfo(finalPath).path(); directory.size() >= root.size();
             directory = QFileInfo(directory).path()) {
            bool directorySynced = false;
            for (int i = renamed.value(it.key(), 0) + 1; i < recorded; ++i)
                directorySynced = directorySynced || (calls.at(i).name == "fsync" && calls.at(i).path == directory);
            QVERIFY2(directorySynced, qPrintable(directory + " was not synced after " + finalPath
                                                 + " took its name and before its record"));
        }
    }
}

// The example client runs the agent as an application would, through the release host: it
// draws its bar from the progress file, pauses and resumes the transfer through the control
// file (by itself, having no terminal to read a key from), splits the status words and reads
// the installed releases back with a default QSettings.
void tst_e2e::exampleClient()
{
    const Files files{{"assets/big.bin", TestEnv::randomBytes(4 * 1024 * 1024, 35)}, {"readme.txt", "example\n"}};
    const QString site = "/slow/client/4.0";
    QJsonArray list;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(TestEnv::writeFile(m_nginx.webroot() + site + "/" + it.key(), it.value()));
        list.append(QJsonObject{{"path", it.key()},
                                {"md5", QString::fromLatin1(TestEnv::md5Hex(it.value()))},
                                {"size", it.value().size()}});
    }
    QVERIFY(TestEnv::writeFile(m_nginx.webroot() + site + "/policy.json",
                               QJsonDocument(QJsonObject{{"files", list}}).toJson()));
    FakeHttpServer service;
    QVERIFY(service.listen());
    QCOMPARE(serve(service, {offer(401, 4, "4.0", "normal", "client", m_nginx.url(site + "/policy.json"))}), QString());
    QTemporaryDir install;
    seed(install.path(), service);
    QTemporaryDir logs;
    const QString agentLog = logs.path() + "/agent.log";

    QProcess client;
    client.start(CLIENT_BINARY, {"--quit-after-word", "--cap", "1048576", "--pause-at", "30", "--pause-for", "1",
                                 "--agent-log", agentLog, m_agent, "stable", "7", install.path(), "beta"});
    // The service answers from this process's event loop: it must run meanwhile.
    const bool ended = QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 120000);
    if (!ended) {
        client.kill();
        client.waitForFinished();
        killProcessesNaming({install.path()});
    }
    const QString out = QString::fromUtf8(client.readAllStandardOutput());
    const QString why = out + "\n" + QString::fromUtf8(TestEnv::readFile(agentLog));
    QVERIFY2(ended && client.exitCode() == 0, qPrintable(why));

    QVERIFY2(out.contains("the agent says: force\n  installed: 4 4.0\n"), qPrintable(why));
    QVERIFY2(out.contains("pausing the transfer") && out.contains("resuming the transfer"), qPrintable(why));
    QVERIFY2(out.contains(QRegularExpression("^paused ", QRegularExpression::MultilineOption)), qPrintable(why));
    // The bar moved forward, from below the pause to the whole.
    int last = -1;
    bool rose = false;
    static const QRegularExpression bar(R"(\] +(\d+) % of)");
    for (auto match = bar.globalMatch(out); match.hasNext();) {
        const int percent = match.next().captured(1).toInt();
        QVERIFY2(percent >= last, qPrintable(why));
        rose = rose || (last >= 0 && last < 30 && percent > last);
        last = percent;
    }
    QVERIFY2(rose && last == 100, qPrintable(why));
    QCOMPARE(treeMismatch(install.path() + "/4", "4.0", files), QString());
    // The pause stopped the transfer, and the file went on with Range where it stopped.
    QTRY_COMPARE(m_nginx.hits(site + "/assets/big.bin").size(), 2);
    const QList<NginxServer::Hit> hits = m_nginx.hits(site + "/assets/big.bin");
    QStringList ranges{hits.at(0).range, hits.at(1).range};
    ranges.sort();
    QCOMPARE(ranges.first(), QString("bytes=0-"));
    const quint64 resumedAt = ranges.last().mid(6).chopped(1).toULongLong();
    QVERIFY2(resumedAt > 0 && resumedAt < quint64(files.first().size()), qPrintable(ranges.last()));
    // The client ended the agent with itself.
    QVERIFY(processesNaming({install.path()}).isEmpty());
}

QTEST_GUILESS_MAIN(tst_e2e)
#include "tst_e2e.moc"
