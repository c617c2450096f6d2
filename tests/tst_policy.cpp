// The policy step: policies fetched from a local HTTP server one release after the other,
// turned into software-queue entries, and retried up to the limit.

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/stagedtarget.h"
#include "fakehttpserver.h"
#include "logcapture.h"
#include "managerfixture.h"
#include "releasebuilder.h"
#include "stdoutcapture.h"
#include "testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using Behaviour = FakeHttpServer::Behaviour;
using Behaviours = QList<Behaviour>;
Q_DECLARE_METATYPE(Behaviours)

using namespace Releases;

namespace {

// What a signed policy gives for each file: its SHA-256 and size bind the bytes.
const QJsonObject BoundFile{{"md5", ""},
                            {"sha256", "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5"},
                            {"size", 7}};

// A policy that names its release, as a signed one must; each file has `fileKeys`.
QByteArray namedPolicyText(int softwareId, const QString &version, const QStringList &paths,
                           const QJsonObject &fileKeys = BoundFile)
{
    QJsonArray files;
    for (const QString &path : paths) {
        QJsonObject file = fileKeys;
        file.insert("path", path);
        files.append(file);
    }
    return QJsonDocument(QJsonObject{{"softwareId", softwareId}, {"version", version}, {"files", files}}).toJson();
}

QByteArray signatureOf(int signer, const QByteArray &policy)
{
    return TestEnv::signer(signer).sign(policy).toBase64() + "\n";
}

QList<int> queuedIds(const QList<QJsonObject> &queue)
{
    QList<int> ids;
    for (const QJsonObject &entry : queue)
        ids << entry.value("softwareId").toInt();
    return ids;
}

template <typename T>
QList<T> repeated(int count, const T &value)
{
    QList<T> list;
    for (int i = 0; i < count; ++i)
        list << value;
    return list;
}

QList<QByteArray> requestedPaths(const FakeHttpServer &server)
{
    QList<QByteArray> paths;
    for (const FakeHttpServer::Request &request : server.requests())
        paths << request.path;
    return paths;
}

} // namespace

class tst_policy : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void threeReleasesQueuedInOrder();
    void analysis_data();
    void analysis();
    void retries_data();
    void retries();
    void unsafePathIsNeverFetched_data();
    void unsafePathIsNeverFetched();
    void backslashesInstallWithSlashes();
    void policyLinkIsNotWrittenThrough();
    void policyWithoutEndFails();
    void failedPolicyIsLogged();
    void newCycleAfterGivingUp();
    void signedPolicies_data();
    void signedPolicies();
    void releaseOfferedTwiceIsFetchedOnce();
    void noUsableKeyRefusesEveryPolicy();

private:
};

void tst_policy::init()
{
    setUpManager();
}

void tst_policy::cleanup()
{
    tearDownManager();
}

void tst_policy::threeReleasesQueuedInOrder()
{
    QJsonArray softwares;
    for (int id = 1; id <= 3; ++id) {
        const QByteArray base = "/rel/" + QByteArray::number(id) + "/";
        server->setRoute(base + "policy.json",
                         Behaviour{}.body(policyText({"f" + QString::number(id) + ".bin", "g.bin"}, {id})));
        softwares.append(offer(id, "1.0", "", server->url(base + "policy.json").toString()));
    }
    // The first file stays in flight, so the cycle holds still to be looked at.
    server->setRoute("/rel/1/f1.bin", Behaviour{}.holdBack());

    probe->handleReply(replyText(softwares));

    QTRY_COMPARE(server->requestsFor("/rel/1/f1.bin").size(), 1);
    QCOMPARE(requestedPaths(*server), (QList<QByteArray>{"/rel/1/policy.json", "/rel/2/policy.json",
                                                         "/rel/3/policy.json", "/rel/1/f1.bin"}));
    QVERIFY(probe->pending().isEmpty());
    QCOMPARE(queuedIds(probe->queue()), (QList<int>{1, 2, 3}));
    // The started file has left its entry's list.
    QCOMPARE(probe->queue().at(0).value("files").toArray().size(), 1);
    QCOMPARE(probe->queue().at(1).value("files").toArray().size(), 2);
    QCOMPARE(probe->queue().at(2).value("actions").toArray(), QJsonArray{3});
    QCOMPARE(probe->queue().at(2).value("url").toString(), server->url("/rel/3/").toString());
    QCOMPARE(status(), QString("Updating"));
}

void tst_policy::analysis_data()
{
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QJsonObject>("release");
    QTest::addColumn<QJsonObject>("entry"); // empty: the policy is rejected
    QTest::addColumn<QString>("logged");

    const QJsonObject release{{"url", "http://127.0.0.1/rel/policy.json"}, {"version", "1.0"},
                              {"versionType", "force"}, {"productId", 3}, {"id", 4},
                              {"softwareId", 2}, {"softwareTag", "tag"}};
    auto entryWith = [](QJsonObject entry, const QString &base) {
        entry.insert("url", base);
        entry.insert("version", "1.0");
        entry.insert("versionType", "force");
        entry.insert("productId", 3);
        entry.insert("releaseVersionId", 4);
        entry.insert("softwareId", 2);
        entry.insert("softwareTag", "tag");
        return entry;
    };
    const QString base = "http://127.0.0.1/rel/";

    QTest::newRow("no files") << QByteArray(R"({"actions": [{"run": "setup"}]})") << release
                              << entryWith({{"actions", QJsonArray{QJsonObject{{"run", "setup"}}}}}, base)
                              << QString();
    QTest::newRow("top level array") << QByteArray("[1, 2]") << release << entryWith({}, base) << QString();
    const QJsonArray files{QJsonObject{{"path", "bin/sub/core.dll"}, {"md5", "abc"}, {"size", 9}}};
    QTest::newRow("release keys win")
        << QJsonDocument(QJsonObject{{"files", files}, {"version", "9.9"}, {"versionType", "normal"},
                                     {"softwareId", 99}, {"url", "http://127.0.0.1/other/"},
                                     {"productId", 98}, {"releaseVersionId", 97}, {"softwareTag", "x"},
                                     {"custom", QJsonObject{{"k", 1}}}})
               .toJson()
        << release << entryWith({{"files", files}, {"custom", QJsonObject{{"k", 1}}}}, base) << QString();

    QJsonObject slashEnd = release;
    slashEnd.insert("url", "http://127.0.0.1/rel/v2/");
    QTest::newRow("url ends in slash") << QByteArray("{}") << slashEnd << entryWith({}, "http://127.0.0.1/rel/v2/")
                                       << QString();
    QJsonObject noSlash = release;
    noSlash.insert("url", "policy.json");
    QTest::newRow("url without slash") << QByteArray("{}") << noSlash << entryWith({}, "") << QString();
    QJsonObject nameTwice = release;
    nameTwice.insert("url", "http://127.0.0.1/policy.json/v2/policy.json");
    QTest::newRow("file name earlier in url")
        << QByteArray("{}") << nameTwice << entryWith({}, "http://127.0.0.1/policy.json/v2/") << QString();
    QJsonObject textIds = release;
    textIds.insert("productId", "3");
    textIds.insert("id", "4");
    textIds.insert("softwareId", "2");
    QJsonObject zeroIds = entryWith({}, base);
    zeroIds.insert("productId", 0);
    zeroIds.insert("releaseVersionId", 0);
    zeroIds.insert("softwareId", 0);
    QTest::newRow("ids as text") << QByteArray("{}") << textIds << zeroIds << QString();

    // Each path is installed (and fetched, and recorded) in the form the normalisation gives:
    // every backslash becomes "/", then every "//" becomes "/".
    const QStringList written{"bin\\core.dll", "a//b", "c\\\\d", "CONSOLE.txt", "COM10", "nul-x.txt", ".hidden"};
    const QStringList installed{"bin/core.dll", "a/b", "c/d", "CONSOLE.txt", "COM10", "nul-x.txt", ".hidden"};
    QTest::newRow("paths normalised")
        << QJsonDocument(QJsonObject{{"files", fileList(written)}}).toJson() << release
        << entryWith({{"files", fileList(installed)}}, base) << QString();

    QTest::newRow("malformed") << QByteArray(R"({"files": [)") << release << QJsonObject() << QString();
    const char *const unsafe[] = {
        "../x", "/etc/passwd", "a///b", "C:/x", "C:\\x", "..\\x", "\\\\server\\share\\x", "./a",
        "a/../../b", "a/",
        // Windows drops a segment's trailing dots and spaces, and opens devices by name.
        ".. /.. /x", "bin./x", "x ", "CON", "nul.txt", "a/Com1.log", "LPT9", "aux .txt", "prn.tar.gz",
        "CONIN$", "a/conout$.txt", "COM0", "lpt0.log",
    };
    for (const char *path : unsafe) {
        QTest::addRow("unsafe path %s", path)
            << policyText({"ok.bin", QString::fromLatin1(path)}) << release << QJsonObject()
            << QString::fromLatin1(path);
    }
    const QString superscript = QString::fromUtf8("lpt\u00B2.log");
    QTest::newRow("unsafe path lpt2 in superscript")
        << policyText({"ok.bin", superscript}) << release << QJsonObject() << superscript;
}

void tst_policy::analysis()
{
    QFETCH(QByteArray, policy);
    QFETCH(QJsonObject, release);
    QFETCH(QJsonObject, entry);
    QFETCH(QString, logged);

    const QString path = install + "/policy.json";
    QVERIFY(TestEnv::writeFile(path, policy));
    if (!logged.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QRegularExpression::escape(logged) + "$"));

    const bool accepted = probe->analysisPolicy(path, release);

    QCOMPARE(accepted, !entry.isEmpty());
    if (accepted) {
        QCOMPARE(probe->queue().size(), 1);
        QCOMPARE(probe->queue().first(), entry);
        // The next fetch deletes it; a good policy stays until then.
        QVERIFY(QFile::exists(path));
    } else {
        QVERIFY(probe->queue().isEmpty());
        QVERIFY(!QFile::exists(path));
    }
}

void tst_policy::retries_data()
{
    QTest::addColumn<Behaviours>("first");
    QTest::addColumn<Behaviour>("then");
    QTest::addColumn<int>("fetches");
    QTest::addColumn<bool>("givesUp");

    const Behaviour good = Behaviour{}.body(policyText({"f.bin"}));
    const Behaviour missing = Behaviour{}.status(404);
    const Behaviour malformed = Behaviour{}.body("{\"files\": [");
    QTest::newRow("five failures, then give up") << Behaviours() << missing << 6 << true;
    QTest::newRow("a sixth attempt comes too late") << repeated(5, missing) << good << 6 << true;
    QTest::newRow("the fifth retry is in time") << repeated(4, missing) << good << 5 << false;
    QTest::newRow("malformed JSON is retried") << repeated(2, malformed) << good << 3 << false;
    QTest::newRow("malformed for good") << Behaviours() << malformed << 6 << true;
    QTest::newRow("broken transfer is fetched again")
        << Behaviours{Behaviour{}.body(policyText({"f.bin"})).dropAfter(5)} << good << 2 << false;
}

void tst_policy::retries()
{
    QFETCH(Behaviours, first);
    QFETCH(Behaviour, then);
    QFETCH(int, fetches);
    QFETCH(bool, givesUp);

    for (const Behaviour &b : first)
        server->pushOnce("/rel/policy.json", b);
    server->setRoute("/rel/policy.json", then);
    server->setRoute("/rel/f.bin", Behaviour{}.holdBack());

    probe->handleReply(replyText({offer(1, "1.0", "", server->url("/rel/policy.json").toString())}));

    if (givesUp) {
        QTRY_COMPARE(status(), QString("policy_download_error"));
        QVERIFY(probe->pending().isEmpty());
        QVERIFY(probe->queue().isEmpty());
    } else {
        QTRY_COMPARE(server->requestsFor("/rel/f.bin").size(), 1);
        QCOMPARE(status(), QString("Updating"));
        QCOMPARE(queuedIds(probe->queue()), QList<int>{1});
        QCOMPARE(probe->policyRetryCount(), 0);
    }
    QCOMPARE(server->requestsFor("/rel/policy.json").size(), fetches);
}

void tst_policy::unsafePathIsNeverFetched_data()
{
    QTest::addColumn<QString>("path");
    // From install/1/1.0/ each of these reaches the sentinel beside the install directory,
    // the second once its backslashes are read as separators, the third on Windows.
    QTest::newRow("parent segments") << "../../../x/keep.txt";
    QTest::newRow("parent segments with backslashes") << "..\\..\\..\\x\\keep.txt";
    QTest::newRow("parent segments with trailing spaces") << ".. /.. /.. /x/keep.txt";
}

// A policy that names a path outside its release directory is refused as a whole; none
// of its files is fetched and nothing beside the install directory is written.
void tst_policy::unsafePathIsNeverFetched()
{
    QFETCH(QString, path);
    server->setRoute("/rel/policy.json", Behaviour{}.body(policyText({"ok.bin", path})));
    server->setRoute("/rel/ok.bin", Behaviour{}.body("ok"));

    probe->handleReply(replyText({offer(1, "1.0", "", server->url("/rel/policy.json").toString())}));

    QTRY_COMPARE(status(), QString("policy_download_error"));
    QCOMPARE(requestedPaths(*server), repeated<QByteArray>(6, "/rel/policy.json"));
    QCOMPARE(TestEnv::readFile(outside + "/keep.txt"), QByteArray("sentinel"));
    QCOMPARE(TestEnv::listTree(sandbox->path()),
             (QStringList{"install/policy.json", "install/versionConfig.ini", "x/keep.txt"}));
}

// Written with backslashes, fetched and installed with slashes.
void tst_policy::backslashesInstallWithSlashes()
{
    server->setRoute("/rel/policy.json", Behaviour{}.body(policyText({"bin\\core.dll"})));
    server->setRoute("/rel/bin/core.dll", Behaviour{}.holdBack());

    probe->handleReply(replyText({offer(1, "1.0", "", server->url("/rel/policy.json").toString())}));

    QTRY_COMPARE(server->requestsFor("/rel/bin/core.dll").size(), 1);
    QCOMPARE(ConfigManager::GetDownRecord().fileName, QString("bin/core.dll"));
    QVERIFY(QFileInfo(install + "/1/software_upgrade.staging/1.0/bin/core.dll").isFile());
    QCOMPARE(probe->policyRetryCount(), 0);
}

// A link planted where the policy is kept is replaced by the policy, never written through.
void tst_policy::policyLinkIsNotWrittenThrough()
{
    QVERIFY(QFile::link(outside + "/keep.txt", install + "/policy.json"));
    server->setRoute("/rel/policy.json", Behaviour{}.body(policyText({"a.bin"})));
    server->setRoute("/rel/a.bin", Behaviour{}.holdBack());

    probe->handleReply(replyText({offer(1, "1.0", "", server->url("/rel/policy.json").toString())}));

    QTRY_COMPARE(server->requestsFor("/rel/a.bin").size(), 1);
    QCOMPARE(TestEnv::readFile(outside + "/keep.txt"), QByteArray("sentinel"));
    QVERIFY(!QFileInfo(install + "/policy.json").isSymLink());
}

// A host that streams a policy without end: each attempt is cut off at the policy bound
// (16 MiB), so neither memory nor the disk follows what the host sends.
void tst_policy::policyWithoutEndFails()
{
    constexpr qint64 Bound = 16 * 1024 * 1024;
    server->setRoute("/rel/policy.json", Behaviour{}.endless());

    probe->handleReply(replyText({offer(1, "1.0", "", server->url("/rel/policy.json").toString())}));

    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("policy_download_error"), 120000);
    QCOMPARE(server->requestsFor("/rel/policy.json").size(), 6);
    // Giving up leaves the last attempt's staging file, which went as far as the bound allows.
    const qint64 held = QFileInfo(install + "/software_upgrade.staging/policy.json").size();
    QVERIFY2(held > 0 && held <= Bound, qPrintable(QString::number(held)));
    // The agent stopped reading each time: the host could only send what the socket
    // buffers took beyond the bound.
    QVERIFY2(server->endlessBytesSent() < 6 * (Bound + 16 * 1024 * 1024),
             qPrintable(QString::number(server->endlessBytesSent())));
}

// A redirected policy is not followed, and the log says where it pointed.
void tst_policy::failedPolicyIsLogged()
{
    server->setRoute("/rel/policy.json", Behaviour{}.status(301).header("Location", "https://mirror.example/rel/policy.json"));
    const QString address = server->url("/rel/policy.json").toString();
    LogCapture log;

    probe->handleReply(replyText({offer(1, "1.0", "", address)}));

    QTRY_COMPARE(status(), QString("policy_download_error"));
    QCOMPARE(server->requestsFor("/rel/policy.json").size(), 6);
    QVERIFY(!QFile::exists(install + "/policy.json"));
    // One line for each of the six attempts, and no other.
    QCOMPARE(log.count("url = " + address + " NetworkError = 0 (no network error) HTTP 301 Moved Permanently "
                       "Location = https://mirror.example/rel/policy.json"),
             6);
    QCOMPARE(log.count("url = " + address + " NetworkError"), 6);
}

// Giving up ends one cycle, not every later one in the process.
void tst_policy::newCycleAfterGivingUp()
{
    server->setRoute("/rel/policy.json", Behaviour{}.status(503));
    server->setRoute("/rel/f.bin", Behaviour{}.holdBack());
    const QByteArray reply = replyText({offer(1, "1.0", "", server->url("/rel/policy.json").toString())});

    probe->handleReply(reply);
    QTRY_COMPARE(status(), QString("policy_download_error"));
    QCOMPARE(server->requestsFor("/rel/policy.json").size(), 6);

    server->setRoute("/rel/policy.json", Behaviour{}.body(policyText({"f.bin"})));
    probe->handleReply(reply);

    QTRY_COMPARE(server->requestsFor("/rel/f.bin").size(), 1);
    QCOMPARE(server->requestsFor("/rel/policy.json").size(), 7);
    QCOMPARE(status(), QString("Updating"));
    QCOMPARE(queuedIds(probe->queue()), QList<int>{1});
}

void tst_policy::signedPolicies_data()
{
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<Behaviour>("signature");
    QTest::addColumn<int>("signatureFailsFirst"); // answered 404 this many times first
    QTest::addColumn<QString>("refusal");          // empty: the release's file is fetched

    const QByteArray policy = namedPolicyText(1, "1.0", {"f.bin"});
    const auto signedWith = [](int signer, const QByteArray &text) { return Behaviour{}.body(signatureOf(signer, text)); };
    const QString untrusted = "its signature verifies under none of the release keys";
    const QString malformed = "its signature is not the base64 text of 64 bytes";

    QTest::newRow("good") << policy << signedWith(1, policy) << 0 << QString();
    QTest::newRow("rotated: the second of two keys") << policy << signedWith(2, policy) << 0 << QString();
    QTest::newRow("signature fetched again with its policy") << policy << signedWith(1, policy) << 2 << QString();
    QTest::newRow("signed by an untrusted key") << policy << signedWith(3, policy) << 0 << untrusted;
    QTest::newRow("policy changed after signing")
        << namedPolicyText(1, "1.0", {"f.bin", "g.bin"}) << signedWith(1, policy) << 0 << untrusted;
    QTest::newRow("signature missing") << policy << Behaviour{}.status(404) << 0 << "HTTP 404";
    QTest::newRow("signature empty") << policy << Behaviour{}.body("") << 0 << "its signature is empty";
    QTest::newRow("signature malformed") << policy << Behaviour{}.body("not base64!") << 0 << malformed;
    QTest::newRow("signature without end") << policy << Behaviour{}.endless() << 0 << "beyond its bound";
    const QByteArray otherItem = namedPolicyText(2, "1.0", {"f.bin"});
    QTest::newRow("signed for another item") << otherItem << signedWith(1, otherItem) << 0
                                             << "it names software 2, not 1";
    const QByteArray otherVersion = namedPolicyText(1, "0.9", {"f.bin"});
    QTest::newRow("signed for another version") << otherVersion << signedWith(1, otherVersion) << 0
                                                << "it names version \"0.9\", not \"1.0\"";
    // Signed entries must bind the bytes: an empty MD5 checks nothing, and without a size a
    // host may send without end.
    const QString sha256 = BoundFile.value("sha256").toString();
    const QByteArray noSha256 = namedPolicyText(1, "1.0", {"f.bin"}, {{"md5", ""}, {"size", 7}});
    QTest::newRow("signed, a file with an empty md5 and no sha256")
        << noSha256 << signedWith(1, noSha256) << 0
        << "its file 1 (\"f.bin\") has sha256 nothing, not 64 hexadecimal digits";
    const QByteArray shortSha256 = namedPolicyText(1, "1.0", {"f.bin"}, {{"sha256", sha256.left(63)}, {"size", 7}});
    QTest::newRow("signed, a sha256 one digit short")
        << shortSha256 << signedWith(1, shortSha256) << 0 << "not 64 hexadecimal digits";
    const QByteArray noSize = namedPolicyText(1, "1.0", {"f.bin"}, {{"sha256", sha256}});
    QTest::newRow("signed, a file without size")
        << noSize << signedWith(1, noSize) << 0
        << "its file 1 (\"f.bin\") has size nothing, not a whole number of bytes";
    const QByteArray textSize = namedPolicyText(1, "1.0", {"f.bin"}, {{"sha256", sha256}, {"size", "7"}});
    QTest::newRow("signed, a size given as text")
        << textSize << signedWith(1, textSize) << 0 << "has size \"7\", not a whole number of bytes";
    const QByteArray unnamed = policyText({"f.bin"});
    QTest::newRow("signed, naming no release") << unnamed << signedWith(1, unnamed) << 0
                                               << "it names software nothing, not 1";
}

// With release keys, each policy is fetched with its signature beside it, and one that is
// not the publisher's policy for the offered release is refused and fetched again under the
// policy's retry limit. None of a refused policy's files is ever fetched.
void tst_policy::signedPolicies()
{
    QFETCH(QByteArray, policy);
    QFETCH(Behaviour, signature);
    QFETCH(int, signatureFailsFirst);
    QFETCH(QString, refusal);

    probe->setReleaseKeys({TestEnv::signer(1).publicKey(), TestEnv::signer(2).publicKey()});
    server->setRoute("/rel/policy.json", Behaviour{}.body(policy));
    for (int i = 0; i < signatureFailsFirst; ++i)
        server->pushOnce("/rel/policy.json.sig", Behaviour{}.status(404));
    server->setRoute("/rel/policy.json.sig", signature);
    server->setRoute("/rel/f.bin", Behaviour{}.holdBack());
    LogCapture log;
    // A policy under its own name has been verified: while its signature is still to come,
    // it is not there.
    int unverifiedInPlace = 0;
    connect(server.get(), &FakeHttpServer::requestReceived, this, [&](const FakeHttpServer::Request &request) {
        if (request.path == "/rel/policy.json.sig" && QFileInfo::exists(install + "/policy.json"))
            ++unverifiedInPlace;
    });

    probe->handleReply(replyText({offer(1, "1.0", "", server->url("/rel/policy.json").toString())}));

    if (refusal.isEmpty()) {
        QTRY_COMPARE(server->requestsFor("/rel/f.bin").size(), 1);
        QCOMPARE(unverifiedInPlace, 0);
        QCOMPARE(TestEnv::readFile(install + "/policy.json"), policy);
        const int attempts = signatureFailsFirst + 1;
        QCOMPARE(server->requestsFor("/rel/policy.json").size(), attempts);
        QCOMPARE(server->requestsFor("/rel/policy.json.sig").size(), attempts);
        QCOMPARE(queuedIds(probe->queue()), QList<int>{1});
        QCOMPARE(probe->policyRetryCount(), 0);
        QCOMPARE(status(), QString("Updating"));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("policy_download_error"), 30000);
    // Six attempts; the outcome of the sixth policy ends the cycle before its signature.
    QCOMPARE(server->requestsFor("/rel/policy.json").size(), 6);
    QCOMPARE(server->requestsFor("/rel/policy.json.sig").size(), 5);
    QVERIFY(server->requestsFor("/rel/f.bin").isEmpty());
    QVERIFY(probe->queue().isEmpty());
    QVERIFY(ConfigManager::GetsoftwareVersion().value("versions").toArray().isEmpty());
    QCOMPARE(log.count(refusal), 5);
    QCOMPARE(unverifiedInPlace, 0);
    // Each refused policy went with its signature; the sixth, never checked, stays as it came,
    // under its staging name.
    const QString unchecked = QDir(sandbox->path())
                                  .relativeFilePath(StagedTarget::stagedPathFor(install, install + "/policy.json"));
    QCOMPARE(TestEnv::listTree(sandbox->path()), (QStringList{unchecked, "install/versionConfig.ini", "x/keep.txt"}));
}

// One release offered twice in one reply: one policy, one record, one report.
void tst_policy::releaseOfferedTwiceIsFetchedOnce()
{
    server->setRoute("/rel/policy.json", Behaviour{}.body(policyText({})));
    server->setRoute("/cb", Behaviour{}.body("{}"));
    const QJsonObject release = offer(1, "1.0", "", server->url("/rel/policy.json").toString());
    StdoutCapture capture;

    probe->handleReply(replyText({release, release}, server->url("/svc").toString(), server->url("/cb").toString()));

    QTRY_COMPARE(status(), QString("success"));
    QCOMPARE(server->requestsFor("/rel/policy.json").size(), 1);
    QCOMPARE(ConfigManager::GetsoftwareVersion().value("versions").toArray().size(), 1);
    QCOMPARE(server->requestsFor("/cb").size(), 1);
    QCOMPARE(capture.take(), QByteArray("force"));
}

// Keys were configured and none of them is usable: every policy is refused as one with a bad
// signature is, and nothing of the release is fetched.
void tst_policy::noUsableKeyRefusesEveryPolicy()
{
    probe->setReleaseKeys({});
    const QByteArray policy = namedPolicyText(1, "1.0", {"f.bin"});
    server->setRoute("/rel/policy.json", Behaviour{}.body(policy));
    server->setRoute("/rel/policy.json.sig", Behaviour{}.body(signatureOf(1, policy)));
    server->setRoute("/rel/f.bin", Behaviour{}.holdBack());
    LogCapture log;

    probe->handleReply(replyText({offer(1, "1.0", "", server->url("/rel/policy.json").toString())}));

    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("policy_download_error"), 30000);
    QCOMPARE(log.count("refused: no release key is usable"), 5);
    QCOMPARE(server->requestsFor("/rel/policy.json").size(), 6);
    QVERIFY(server->requestsFor("/rel/f.bin").isEmpty());
    QVERIFY(probe->queue().isEmpty());
}

QTEST_GUILESS_MAIN(tst_policy)
#include "tst_policy.moc"
