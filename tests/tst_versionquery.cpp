// The version query as the service receives it: every value must arrive unchanged after
// decoding and none may add parameters, and the ten-minute ticks must stay out of a
// running update cycle.

#include "configmanager.h"
#include "cversionmanager.h"
#include "delays.h"
#include "fakehttpserver.h"
#include "instancelock.h"
#include "logcapture.h"
#include "releasebuilder.h"
#include "sandboxfixture.h"
#include "testenv.h"
#include "versionmanagerprobe.h"

#include <QCoreApplication>
#include <QLocale>
#include <QLockFile>
#include <QMap>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <numeric>

using namespace Releases;

class tst_versionquery : public SandboxFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void queryEncoding_data();
    void queryEncoding();
    void customizationEncoding_data();
    void customizationEncoding();
    void storedAddressWithQuestionMark();
    void redirectNotFollowed();
    void startQueriesAtOnceAndArmsTimer();
    void busyTicksStillQuery_data();
    void busyTicksStillQuery();
    void idleTickDoesNotWaitForPreviousReply();
    void noStoredAddressUsesDefault();
    void destroyWhileQueryInFlight();
    void waitsWhileAnotherAgentWorks_data();
    void waitsWhileAnotherAgentWorks();
    void failedQueryIsLogged_data();
    void failedQueryIsLogged();
    void nonHttpServiceAddressIsNeverFetched();
    void retryAfter_data();
    void retryAfter();
    void retryAfterRunsOut();
    void periodIsDrawnEachTime();
    void spreadSimulation();

private:
    // Stores the service address the way a previous reply would have, then starts.
    void start(CVersionManager &manager, const QString &address, const QString &branch = "main",
               int productId = 7, const QString &profile = "prod");
    QString customizationFile() const { return QCoreApplication::applicationDirPath() + "/config.ini"; }
};

void tst_versionquery::init()
{
    setUpSandbox();
    server->setRoute("/svc", FakeHttpServer::Behaviour{}.body("{}"));
    QFile::remove(customizationFile());
}

void tst_versionquery::cleanup()
{
    QFile::remove(customizationFile());
    tearDownSandbox();
}

void tst_versionquery::start(CVersionManager &manager, const QString &address, const QString &branch,
                             int productId, const QString &profile)
{
    BuildConfigPaths(sandbox->layout);
    if (!address.isEmpty())
        ConfigManager::SetUrl(address);
    manager.Start(branch, productId, sandbox->install, profile);
}

void tst_versionquery::queryEncoding_data()
{
    QTest::addColumn<int>("productId");
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QByteArray>("query");

    QTest::newRow("plain") << 7 << "main" << "prod" << QByteArray("productId=7&branch=main&profile=prod");
    QTest::newRow("ampersand") << 7 << "a&b" << "prod" << QByteArray("productId=7&branch=a%26b&profile=prod");
    QTest::newRow("equals") << 7 << "a=b" << "prod" << QByteArray("productId=7&branch=a%3Db&profile=prod");
    QTest::newRow("hash") << 7 << "a#b" << "prod" << QByteArray("productId=7&branch=a%23b&profile=prod");
    QTest::newRow("percent") << 7 << "50%" << "prod" << QByteArray("productId=7&branch=50%25&profile=prod");
    QTest::newRow("looks encoded") << 7 << "%41" << "prod" << QByteArray("productId=7&branch=%2541&profile=prod");
    QTest::newRow("space") << 7 << "a b" << "prod" << QByteArray("productId=7&branch=a%20b&profile=prod");
    QTest::newRow("plus") << 7 << "a+b" << "prod" << QByteArray("productId=7&branch=a%2Bb&profile=prod");
    QTest::newRow("profile with all") << 7 << "main" << "p &=#%"
                                      << QByteArray("productId=7&branch=main&profile=p%20%26%3D%23%25");
    QTest::newRow("adds parameter") << 7 << "main&productId=9" << "prod"
                                    << QByteArray("productId=7&branch=main%26productId%3D9&profile=prod");
    QTest::newRow("non-ascii") << 7 << QString::fromUtf8("zweig-\xC3\xBC") << "prod"
                               << QByteArray("productId=7&branch=zweig-%C3%BC&profile=prod");
    QTest::newRow("unreserved kept") << 7 << "A-z.0_9~" << "prod"
                                     << QByteArray("productId=7&branch=A-z.0_9~&profile=prod");
    QTest::newRow("empty branch") << 7 << "" << "prod" << QByteArray("productId=7&branch=&profile=prod");
    QTest::newRow("product 0") << 0 << "main" << "beta" << QByteArray("productId=0&branch=main&profile=beta");
    QTest::newRow("large product") << 2147483647 << "main" << "prod"
                                   << QByteArray("productId=2147483647&branch=main&profile=prod");
}

void tst_versionquery::queryEncoding()
{
    QFETCH(int, productId);
    QFETCH(QString, branch);
    QFETCH(QString, profile);
    QFETCH(QByteArray, query);

    CVersionManager manager;
    start(manager, server->url("/svc").toString(), branch, productId, profile);
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    const FakeHttpServer::Request request = server->requestsFor("/svc").first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, "/svc?" + query);

    // Each value is one parameter and decodes to exactly what was given.
    const QUrlQuery received(QString::fromLatin1(request.query));
    const QList<QPair<QString, QString>> expected{
        {"productId", QString::number(productId)}, {"branch", branch}, {"profile", profile}};
    QCOMPARE(received.queryItems(QUrl::FullyDecoded), expected);
}

void tst_versionquery::customizationEncoding_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("text");        // the indented JSON the service decodes
    QTest::addColumn<QByteArray>("encoded");  // as it stands in the query

    QTest::newRow("one key") << QByteArray("[customization]\nregion=eu\n")
                             << "{\n    \"region\": \"eu\"\n}\n"
                             << QByteArray("%7B%0A%20%20%20%20%22region%22%3A%20%22eu%22%0A%7D%0A");
    QTest::newRow("delimiters in value")
        << QByteArray("[customization]\nnote=\"x&y=z#1%\"\n")
        << "{\n    \"note\": \"x&y=z#1%\"\n}\n"
        << QByteArray("%7B%0A%20%20%20%20%22note%22%3A%20%22x%26y%3Dz%231%25%22%0A%7D%0A");
    // config.ini as a text editor saves it, and as the settings class writes it.
    QTest::newRow("non-ascii, utf-8") << QByteArray("[customization]\nregion=z\xC3\xBCrich\n")
                                      << QString::fromUtf8("{\n    \"region\": \"z\xC3\xBCrich\"\n}\n")
                                      << QByteArray("%7B%0A%20%20%20%20%22region%22%3A%20%22z%C3%BCrich%22%0A%7D%0A");
    QTest::newRow("non-ascii, escaped") << QByteArray("[customization]\nregion=z\\xfcrich\n")
                                        << QString::fromUtf8("{\n    \"region\": \"z\xC3\xBCrich\"\n}\n")
                                        << QByteArray("%7B%0A%20%20%20%20%22region%22%3A%20%22z%C3%BCrich%22%0A%7D%0A");
}

void tst_versionquery::customizationEncoding()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, text);
    QFETCH(QByteArray, encoded);
    QVERIFY(TestEnv::writeFile(customizationFile(), ini));

    CVersionManager manager;
    start(manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    const FakeHttpServer::Request request = server->requestsFor("/svc").first();
    QCOMPARE(request.query, "productId=7&branch=main&profile=prod&customization=" + encoded);
    const QUrlQuery received(QString::fromLatin1(request.query));
    QCOMPARE(received.queryItems().size(), 4);
    QCOMPARE(received.queryItemValue("customization", QUrl::FullyDecoded), text);
}

void tst_versionquery::storedAddressWithQuestionMark()
{
    CVersionManager manager;
    start(manager, server->url("/svc").toString() + "?key=1");
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    QCOMPARE(server->requestsFor("/svc").first().target,
             QByteArray("/svc?key=1?productId=7&branch=main&profile=prod"));
}

void tst_versionquery::redirectNotFollowed()
{
    // Followed, the reply from /moved would store its addresses.
    server->setRoute("/svc", FakeHttpServer::Behaviour{}.status(302).header("Location", "/moved"));
    server->setRoute("/moved", FakeHttpServer::Behaviour{}.body(
        R"({"data": {"url": "http://127.0.0.1:9/moved", "callbackUrl": "http://127.0.0.1:9/cb",
            "productId": 7, "softwares": []}})"));
    CVersionManager manager;
    VersionManagerProbe probe(manager);
    start(manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    QTRY_VERIFY(probe.repliesInFlight().isEmpty());

    QVERIFY(server->requestsFor("/moved").isEmpty());
    QCOMPARE(ConfigManager::GetUrl(), server->url("/svc").toString());
    QCOMPARE(ConfigManager::GetCallbackUrl(), QString());
}

void tst_versionquery::startQueriesAtOnceAndArmsTimer()
{
    CVersionManager manager;
    VersionManagerProbe probe(manager);
    start(manager, server->url("/svc").toString());

    // Sent inside Start, before any event is processed.
    const QList<QNetworkReply *> replies = probe.repliesInFlight();
    QCOMPARE(replies.size(), 1);
    // A dead connection must not hold a connection slot forever.
    QCOMPARE(replies.first()->request().transferTimeout(), 120000);
    QVERIFY(probe.timer()->isActive());
    // Ten minutes, give or take half a minute (periodIsDrawnEachTime).
    QVERIFY(qAbs(probe.timer()->interval() - 600000) <= 30000);
    QVERIFY(!probe.timer()->isSingleShot());
    QCOMPARE(ConfigManager::GetUrl(), server->url("/svc").toString()); // nothing stored over it

    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    QTRY_VERIFY(probe.repliesInFlight().isEmpty()); // each reply is released once read
}

void tst_versionquery::busyTicksStillQuery_data()
{
    QTest::addColumn<bool>("pending");
    QTest::addColumn<bool>("queued");
    QTest::newRow("release pending") << true << false;
    QTest::newRow("software queued") << false << true;
    QTest::newRow("both") << true << true;
}

// However long a cycle takes, every tick asks the service, so that it can withdraw what the
// cycle fetches. A pause the service asked for holds the busy ticks as it holds the others.
void tst_versionquery::busyTicksStillQuery()
{
    QFETCH(bool, pending);
    QFETCH(bool, queued);
    CVersionManager manager;
    VersionManagerProbe probe(manager);
    start(manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    QTRY_VERIFY(probe.repliesInFlight().isEmpty());

    if (pending)
        probe.appendPending(QJsonObject{{"softwareId", 5}, {"version", "1.0"}});
    if (queued)
        probe.appendToQueue(QJsonObject{{"softwareId", 6}, {"version", "2.0"}});
    QVERIFY(probe.tick());
    QCOMPARE(probe.repliesInFlight().size(), 1);
    QTRY_COMPARE(server->requestsFor("/svc").size(), 2);
    QTRY_VERIFY(probe.repliesInFlight().isEmpty());

    server->setRoute("/svc", FakeHttpServer::Behaviour{}.status(503).header("Retry-After", "600").body("busy"));
    QVERIFY(probe.tick());
    QTRY_VERIFY(probe.queryHoldMs() > 0);
    QVERIFY(probe.tick());
    QCOMPARE(probe.repliesInFlight().size(), 0);
    QCOMPARE(server->requestsFor("/svc").size(), 3);
    QVERIFY(probe.busy());
}

void tst_versionquery::idleTickDoesNotWaitForPreviousReply()
{
    server->setRoute("/svc", FakeHttpServer::Behaviour{}.holdBack());
    CVersionManager manager;
    VersionManagerProbe probe(manager);
    start(manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);

    QVERIFY(probe.tick());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 2);
    QCOMPARE(probe.repliesInFlight().size(), 2);
}

void tst_versionquery::noStoredAddressUsesDefault()
{
    const QUrl fallback(DefaultServiceAddress());
    if (fallback.host() != "127.0.0.1" && fallback.host() != "localhost")
        QSKIP("the built-in service address is not on this machine");

    CVersionManager manager;
    VersionManagerProbe probe(manager);
    start(manager, QString());
    QCOMPARE(ConfigManager::GetUrl(), DefaultServiceAddress());
    const QUrl expected(DefaultServiceAddress() + "?productId=7&branch=main&profile=prod");
    QCOMPARE(probe.repliesInFlight().size(), 1);
    QCOMPARE(probe.repliesInFlight().first()->request().url(), expected);
    QCOMPARE(probe.repliesInFlight().first()->request().url().path(), QString("/release-version/product"));

    // An address emptied later also falls back, without storing anything.
    ConfigManager::SetUrl(QString());
    QVERIFY(probe.tick());
    QCOMPARE(probe.repliesInFlight().size(), 2);
    QCOMPARE(probe.repliesInFlight().last()->request().url(), expected);
    QCOMPARE(ConfigManager::GetUrl(), QString());
    // Destroying the manager here aborts both queries before they are delivered.
}

void tst_versionquery::destroyWhileQueryInFlight()
{
    server->setRoute("/svc", FakeHttpServer::Behaviour{}.holdBack());
    auto manager = std::make_unique<CVersionManager>();
    start(*manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    QCOMPARE(server->openConnections(), 1);

    // A delivered reply would be handled and its (empty) body logged as a parse error.
    LogCapture log;
    manager.reset();
    QTRY_COMPARE(server->openConnections(), 0);
    QCOMPARE(log.messages(), QStringList());
}

void tst_versionquery::waitsWhileAnotherAgentWorks_data()
{
    QTest::addColumn<bool>("addressStored");
    QTest::newRow("service address stored") << true;
    // Taking over is a fresh start: the built-in address is stored first.
    QTest::newRow("no service address stored") << false;
}

void tst_versionquery::waitsWhileAnotherAgentWorks()
{
    QFETCH(bool, addressStored);
    const QString host = QUrl(DefaultServiceAddress()).host();
    if (!addressStored && host != "127.0.0.1" && host != "localhost")
        QSKIP("the built-in service address is not on this machine");
    const QString install = sandbox->install;
    if (addressStored)
        ConfigManager::SetUrl(server->url("/svc").toString());
    ConfigManager::SetDownRecord("1.0", "a.bin", "progressing", 1, 5);
    QVERIFY(TestEnv::writeFile(install + "/5/1.0/a.bin", "a"));
    auto other = std::make_unique<QLockFile>(InstanceLock::path(install));
    QVERIFY(other->tryLock(0));
    const auto snapshot = [&] {
        QMap<QString, QByteArray> files;
        for (const QString &file : TestEnv::listTree(install))
            files.insert(file, TestEnv::readFile(install + "/" + file));
        return files;
    };
    const QMap<QString, QByteArray> before = snapshot();

    CVersionManager manager;
    VersionManagerProbe probe(manager);
    {
        LogCapture log;
        manager.Start("main", 7, install + "/", "prod");
        QVERIFY(probe.tick());
        QVERIFY(probe.tick());
        // The start says whether releases are signature-checked; the three attempts say one line.
        QCOMPARE(log.messages().size(), 2);
        QCOMPARE(log.count("release keys"), 1);
        QCOMPARE(log.count(QString("another agent, process id %1 ").arg(QCoreApplication::applicationPid())), 1);
    }
    QVERIFY(probe.repliesInFlight().isEmpty());
    QVERIFY(probe.timer()->isActive());
    QCOMPARE(snapshot(), before);

    other.reset(); // that agent ends; the next tick takes over
    QVERIFY(probe.tick());
    QCOMPARE(probe.repliesInFlight().size(), 1);
    if (addressStored) {
        QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    } else {
        QCOMPARE(ConfigManager::GetUrl(), DefaultServiceAddress());
        QCOMPARE(probe.repliesInFlight().first()->request().url(),
                 QUrl(DefaultServiceAddress() + "?productId=7&branch=main&profile=prod"));
    }
    QVERIFY(QFileInfo::exists(InstanceLock::path(install)));
}

void tst_versionquery::failedQueryIsLogged_data()
{
    using Behaviour = FakeHttpServer::Behaviour;
    QTest::addColumn<bool>("refused");
    QTest::addColumn<Behaviour>("answer");
    QTest::addColumn<QString>("line"); // the line that says why, before the parser's

    const QString address = R"(url = http://127\.0\.0\.1:\d+/svc\?productId=7&branch=main&profile=prod )";
    QTest::newRow("connection refused")
        << true << Behaviour{} << "^version query failed: " + address + R"(NetworkError = 1 \(Connection refused\)$)";
    QTest::newRow("not found")
        << false << Behaviour{}.status(404) << "^version query failed: " + address + R"(NetworkError = 203 \(.+\) HTTP 404 Not Found$)";
    QTest::newRow("redirect, not followed")
        << false << Behaviour{}.status(302).header("Location", "/moved")
        << "^version query failed: " + address + R"(NetworkError = 0 \(no network error\) HTTP 302 .*Location = /moved$)";
    // A body far over the bound, streamed without end.
    QTest::newRow("endless body")
        << false << Behaviour{}.endless()
        << "^version reply over 16777216 bytes, request aborted: " + address + R"(NetworkError = 5 \(.+\) HTTP 200)";
}

// A query that fails says why, and changes nothing.
void tst_versionquery::failedQueryIsLogged()
{
    QFETCH(bool, refused);
    QFETCH(FakeHttpServer::Behaviour, answer);
    QFETCH(QString, line);

    server->setRoute("/svc", answer);
    // Followed, the redirect would store these addresses.
    server->setRoute("/moved", FakeHttpServer::Behaviour{}.body(replyText(QJsonArray(), server->url("/moved").toString(),
                                                                         server->url("/cb").toString())));
    const QString address = refused ? QString("http://127.0.0.1:%1/svc").arg(FakeHttpServer::refusingPort()) : server->url("/svc").toString();
    LogCapture log;
    CVersionManager manager;
    start(manager, address);

    const QRegularExpression why(line);
    QTRY_VERIFY_WITH_TIMEOUT(log.indexOf(why) >= 0, 30000);
    // The parser's line follows it, as for any unusable reply.
    const int at = log.indexOf(why);
    QVERIFY(log.messages().size() > at + 1);
    QCOMPARE(log.messages().at(at + 1), QString("illegal value"));

    QCOMPARE(ConfigManager::GetUrl(), address);
    QCOMPARE(ConfigManager::GetCallbackUrl(), QString());
    QVERIFY(server->requestsFor("/moved").isEmpty());
    if (answer.endlessBody) {
        // The host saw the connection closed after a bounded part of its body: the bound,
        // what the kernel's socket buffers hold, and what was in flight.
        QTRY_COMPARE(server->openConnections(), 0);
        qDebug() << "endless body: the host sent" << server->endlessBytesSent() << "bytes";
        QVERIFY(server->endlessBytesSent() < 4 * CVersionManager::MaxReplyBytes);
    }
}

// Qt fetches file: addresses as well; one handed out by a reply must never become the
// address of the next query.
void tst_versionquery::nonHttpServiceAddressIsNeverFetched()
{
    // Read as a reply, this file would store its callback address.
    const QString local = sandbox->install + "/reply.json";
    const QString localUrl = QUrl::fromLocalFile(local).toString();
    QVERIFY(TestEnv::writeFile(local, replyText(QJsonArray(), localUrl, "http://127.0.0.1:1/from-file")));
    server->setRoute("/svc", FakeHttpServer::Behaviour{}.body(replyText(QJsonArray(), localUrl, server->url("/cb").toString())));

    LogCapture log;
    CVersionManager manager;
    VersionManagerProbe probe(manager);
    start(manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    QTRY_VERIFY(probe.repliesInFlight().isEmpty());
    QVERIFY(probe.tick());

    QTRY_COMPARE(server->requestsFor("/svc").size(), 2);
    QTRY_VERIFY(probe.repliesInFlight().isEmpty());
    QCOMPARE(ConfigManager::GetUrl(), server->url("/svc").toString());
    QCOMPARE(ConfigManager::GetCallbackUrl(), QString());
    QVERIFY(log.indexOf(QRegularExpression("^not using address " + QRegularExpression::escape(localUrl))) >= 0);
}

namespace {

QByteArray httpDate(const QDateTime &time)
{
    return QLocale::c().toString(time.toUTC(), "ddd, dd MMM yyyy hh:mm:ss 'GMT'").toLatin1();
}

} // namespace

void tst_versionquery::retryAfter_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter"); // empty: no header
    QTest::addColumn<qint64>("minMs");          // the hold; 0 and 0: none
    QTest::addColumn<qint64>("maxMs");

    const qint64 day = 24LL * 3600 * 1000;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QTest::newRow("503, seconds") << 503 << QByteArray("120") << qint64(120000) << qint64(132000);
    QTest::newRow("429, seconds") << 429 << QByteArray(" 7200 ") << qint64(7200000) << qint64(7920000);
    // The date is whole seconds; a second may pass before the reply is read.
    QTest::newRow("503, an HTTP date") << 503 << httpDate(now.addSecs(3600)) << qint64(3600000 - 3000)
                                       << qint64(3960000);
    QTest::newRow("503, an obsolete date form")
        << 503 << QLocale::c().toString(now.addSecs(3600), "dddd, dd-MMM-yy hh:mm:ss 'GMT'").toLatin1()
        << qint64(3600000 - 3000) << qint64(3960000);
    QTest::newRow("429, more than a day") << 429 << QByteArray("1000000") << day << day * 11 / 10;
    // Leading zeros do not make a number larger: seven characters here are five seconds (a
    // second may pass before the reply is read).
    QTest::newRow("503, leading zeros") << 503 << QByteArray("0000005") << qint64(4000) << qint64(5500);
    QTest::newRow("503, zeros before a day and more")
        << 503 << QByteArray("000000000090000") << day << day * 11 / 10;
    QTest::newRow("503, zeros alone") << 503 << QByteArray("0000000") << qint64(0) << qint64(0);
    QTest::newRow("503, a date beyond a day") << 503 << httpDate(now.addDays(3)) << day << day * 11 / 10;
    QTest::newRow("503, a date in the past") << 503 << httpDate(now.addSecs(-60)) << qint64(0) << qint64(0);
    QTest::newRow("503, malformed") << 503 << QByteArray("soon") << qint64(0) << qint64(0);
    QTest::newRow("503, negative") << 503 << QByteArray("-5") << qint64(0) << qint64(0);
    QTest::newRow("503, without Retry-After") << 503 << QByteArray() << qint64(0) << qint64(0);
    QTest::newRow("200 with Retry-After") << 200 << QByteArray("120") << qint64(0) << qint64(0);
    QTest::newRow("500 with Retry-After") << 500 << QByteArray("120") << qint64(0) << qint64(0);
}

// A service that answers 429 or 503 may ask for a pause: no query goes out before it ends,
// and the ticks in between do nothing at all. Other answers are handled as always.
void tst_versionquery::retryAfter()
{
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(qint64, minMs);
    QFETCH(qint64, maxMs);
    FakeHttpServer::Behaviour answer = FakeHttpServer::Behaviour{}.status(status).body(
        replyText(QJsonArray(), server->url("/svc").toString(), server->url("/cb").toString()));
    if (!retryAfter.isEmpty())
        answer.header("Retry-After", retryAfter);
    server->setRoute("/svc", answer);
    CVersionManager manager;
    manager.setRandomSeed(TestEnv::seed("QUERY_SEED", 23));
    VersionManagerProbe probe(manager);
    start(manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
    QTRY_VERIFY(probe.repliesInFlight().isEmpty());

    const qint64 hold = probe.queryHoldMs();
    QVERIFY2(hold >= minMs && hold <= maxMs, qPrintable(QString("held for %1 ms").arg(hold)));
    // The body still decides, whatever the status: the addresses in it are stored.
    QCOMPARE(ConfigManager::GetCallbackUrl(), server->url("/cb").toString());

    LogCapture log;
    QVERIFY(probe.tick());
    QVERIFY(probe.tick());
    if (minMs > 0) {
        QCOMPARE(probe.repliesInFlight().size(), 0);
        QCOMPARE(log.messages(), QStringList());
    } else {
        QCOMPARE(probe.repliesInFlight().size(), 2);
        QTRY_COMPARE(server->requestsFor("/svc").size(), 3);
    }
}

// The first tick after the pause queries again, and an agent started again asks at once.
void tst_versionquery::retryAfterRunsOut()
{
    server->setRoute("/svc", FakeHttpServer::Behaviour{}.status(503).header("Retry-After", "1").body("busy"));
    auto manager = std::make_unique<CVersionManager>();
    VersionManagerProbe probe(*manager);
    start(*manager, server->url("/svc").toString());
    QTRY_VERIFY(probe.queryHoldMs() > 0);
    QVERIFY(probe.tick());
    QCOMPARE(probe.repliesInFlight().size(), 0);

    // At most a second and a tenth.
    QTRY_COMPARE_WITH_TIMEOUT(probe.queryHoldMs(), qint64(0), 5000);
    QVERIFY(probe.tick());
    QCOMPARE(probe.repliesInFlight().size(), 1);
    QTRY_COMPARE(server->requestsFor("/svc").size(), 2);
    QTRY_VERIFY(probe.queryHoldMs() > 0);

    manager = std::make_unique<CVersionManager>();
    start(*manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 3);
}

// Every period is drawn anew when the last one ends: ten minutes give or take half a minute.
void tst_versionquery::periodIsDrawnEachTime()
{
    CVersionManager manager;
    manager.setRandomSeed(TestEnv::seed("QUERY_SEED", 29));
    VersionManagerProbe probe(manager);
    start(manager, server->url("/svc").toString());
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);

    QSet<int> periods{probe.timer()->interval()};
    for (int tick = 0; tick < 10; ++tick) {
        // Let the timer run out now; the tick draws the next period and queries.
        probe.timer()->setInterval(1);
        QTRY_VERIFY(probe.timer()->interval() != 1);
        const int period = probe.timer()->interval();
        QVERIFY2(period >= QueryPeriodMs - QueryPeriodSpreadMs && period <= QueryPeriodMs + QueryPeriodSpreadMs,
                 qPrintable(QString::number(period)));
        periods.insert(period);
        QTRY_COMPARE(server->requestsFor("/svc").size(), tick + 2);
    }
    QVERIFY(periods.size() > 5);
}

// 10,000 agents started in the same second, queries per 10 s window over two hours: with a
// fixed period the whole fleet asks in one window every ten minutes; with the spread the
// peaks flatten out. Prints the peak of every ten minutes for the README.
void tst_versionquery::spreadSimulation()
{
    QRandomGenerator random(TestEnv::seed("SPREAD_SEED", 31));
    constexpr int Agents = 10000;
    constexpr qint64 HorizonMs = 2 * 3600 * 1000;
    constexpr int WindowMs = 10000;
    QVector<int> fixed(int(HorizonMs / WindowMs)), spread(int(HorizonMs / WindowMs));
    for (int agent = 0; agent < Agents; ++agent) {
        const qint64 started = random.bounded(1000);
        for (qint64 at = started; at < HorizonMs; at += QueryPeriodMs)
            ++fixed[int(at / WindowMs)];
        for (qint64 at = started; at < HorizonMs; at += NextQueryPeriodMs(random))
            ++spread[int(at / WindowMs)];
    }
    const auto peak = [](const QVector<int> &windows, int from, int to) {
        return *std::max_element(windows.begin() + from, windows.begin() + to);
    };
    constexpr int PerTenMinutes = QueryPeriodMs / WindowMs;
    QStringList table;
    for (int period = 0; period < spread.size() / PerTenMinutes; ++period) {
        const int from = period * PerTenMinutes, to = from + PerTenMinutes;
        table << QString("%1-%2 min: peak %3 fixed, %4 spread").arg(period * 10).arg(period * 10 + 10)
                     .arg(peak(fixed, from, to)).arg(peak(spread, from, to));
    }
    qInfo("%s", qPrintable(table.join('\n')));

    // The mean period stays ten minutes: as many queries in all.
    const int fixedTotal = std::accumulate(fixed.begin(), fixed.end(), 0);
    const int spreadTotal = std::accumulate(spread.begin(), spread.end(), 0);
    QVERIFY2(qAbs(spreadTotal - fixedTotal) <= fixedTotal / 20, qPrintable(QString("%1 against %2").arg(spreadTotal).arg(fixedTotal)));
    // The start itself is in step either way; every later period of the fixed fleet is too.
    QCOMPARE(peak(fixed, 1, fixed.size()), Agents);
    // With the spread, the first period already reaches six windows, and it keeps widening.
    QVERIFY(peak(spread, 1, PerTenMinutes + 6) <= Agents / 4);
    QVERIFY(peak(spread, spread.size() - PerTenMinutes, spread.size()) <= Agents / 10);
}

QTEST_GUILESS_MAIN(tst_versionquery)
#include "tst_versionquery.moc"
