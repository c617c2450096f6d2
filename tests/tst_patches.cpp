// Files of a new release made from a patch applied to a file of an installed release: when a
// patch is used, what the release host sees, and that every way a patch fails ends with the
// file fetched whole in the same cycle, at no cost to the retry limit.

#include "configmanager.h"
#include "cversionmanager.h"
#include "managerfixture.h"
#include "fakehttpserver.h"
#include "releasepatch.h"
#include "testenv.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using Behaviour = FakeHttpServer::Behaviour;

namespace {

// `base` with a few bytes changed in three places: the next version of a file.
QByteArray edited(QByteArray base, char mark)
{
    for (int at : {base.size() / 7, base.size() / 2, base.size() - 100}) {
        for (int i = at; i < at + 16; ++i)
            base[i] = char(base.at(i) ^ mark);
    }
    return base;
}

QString hex(const QByteArray &digest)
{
    return QString::fromLatin1(digest);
}

} // namespace

class tst_patches : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void outcomes_data();
    void outcomes();

private:
    // The policy entry of a patch from `from` to `to`, served at /rel/<version>/patches./<name>.
    QJsonObject patch(const QString &version, const QString &name, const QByteArray &from, const QByteArray &to,
                      QByteArray *bytes);
    void serve(const QString &version, int id, const QByteArray &file, const QJsonArray &patches = QJsonArray(),
               bool listSize = true);

    quint32 seed = 0;
};

void tst_patches::init()
{
    setUpManager();
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
    ConfigManager::SetUrl(server->url("/svc").toString());
    manager->setRetryBackoff(1, 4);
    seed = TestEnv::seed("PATCHES_SEED", 20);
    manager->setRandomSeed(seed);
}

void tst_patches::cleanup()
{
    tearDownManager();
}

QJsonObject tst_patches::patch(const QString &version, const QString &name, const QByteArray &from,
                               const QByteArray &to, QByteArray *made)
{
    QByteArray &bytes = *made;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    QBuffer source;
    source.setData(from);
    source.open(QIODevice::ReadOnly);
    QBuffer target;
    target.setData(to);
    target.open(QIODevice::ReadOnly);
    MakePatch(source, from.size(), target, to.size(), out, to.size());
    const QString path = PatchDirName + "/" + name;
    server->setRoute(("/rel/" + version + "/" + path).toUtf8(), Behaviour{}.body(bytes));
    return QJsonObject{{"source", QJsonObject{{"size", from.size()},
                                              {"md5", hex(TestEnv::md5Hex(from))},
                                              {"sha256", hex(TestEnv::sha256Hex(from))}}},
                       {"path", path},
                       {"size", bytes.size()},
                       {"sha256", hex(TestEnv::sha256Hex(bytes))}};
}

// The version service offers release `id` of item 1, `version`, of one file, bin/a.bin,
// listed with its digests, its size and `patches`.
void tst_patches::serve(const QString &version, int id, const QByteArray &file, const QJsonArray &patches,
                        bool listSize)
{
    const QString base = "/rel/" + version + "/";
    const QJsonObject software{{"softwareId", 1},      {"version", version},
                               {"versionType", ""},    {"id", id},
                               {"softwareTag", "tag"}, {"policyUrl", server->url(base + "policy.json").toString()}};
    const QJsonObject data{{"url", server->url("/svc").toString()},
                           {"callbackUrl", server->url("/cb").toString()},
                           {"productId", 7},
                           {"softwares", QJsonArray{software}}};
    server->setRoute("/svc", Behaviour{}.body(QJsonDocument(QJsonObject{{"data", data}}).toJson()));
    QJsonObject entry{{"path", "bin/a.bin"},
                      {"md5", hex(TestEnv::md5Hex(file))},
                      {"sha256", hex(TestEnv::sha256Hex(file))}};
    if (listSize)
        entry.insert("size", file.size());
    if (!patches.isEmpty())
        entry.insert("patches", patches);
    server->setRoute((base + "bin/a.bin").toUtf8(), Behaviour{}.body(file));
    server->setRoute((base + "policy.json").toUtf8(),
                     Behaviour{}.body(QJsonDocument(QJsonObject{{"files", QJsonArray{entry}}}).toJson()));
}

void tst_patches::outcomes_data()
{
    // The patches the new release lists for bin/a.bin, each "<source>-><result>", where the
    // sources are: "held" (1.0's file, installed), "between" (a 1.1 this agent never had),
    // "other-size" (bytes of another length), "other-bytes" (the held file's size, other
    // bytes); and the results: "new" (the new file), "wrong" (other bytes of its size),
    // "huge" (three times the held file).
    QTest::addColumn<QStringList>("patches");
    // What the host does with the first patch: "" serves it, "wrong-sha256" lists another
    // SHA-256 for it, "break" cuts its first answer off half way (at HALF), "refuse" before
    // its first byte, "unsized" serves it for a file listed without a size, bound to 250000.
    QTest::addColumn<QString>("host");
    // The new release's paths the host is asked for, in order, with their Range headers.
    QTest::addColumn<QStringList>("fetched");
    QTest::addColumn<QString>("logged"); // a line that says what happened
    QTest::addColumn<int>("patched");    // files made from a patch

    const QString patch0 = "patch0", file = "bin/a.bin";
    QTest::newRow("applied") << QStringList{"held->new"} << "" << QStringList{patch0 + " bytes=0-"}
                             << "made .* and a patch of" << 1;
    QTest::newRow("no source held") << QStringList{"other-size->new"} << "" << QStringList{file + " bytes=0-"}
                                    << "no patch of .* applies to a file held here" << 0;
    QTest::newRow("source of the right size, other bytes")
        << QStringList{"other-bytes->new"} << "" << QStringList{file + " bytes=0-"}
        << "no patch of .* applies to a file held here" << 0;
    QTest::newRow("patch with a wrong SHA-256")
        << QStringList{"held->new"} << "wrong-sha256" << QStringList{patch0 + " bytes=0-", file + " bytes=0-"}
        << "not patching .*: the patch was not fetched \\(hash_error\\); fetching the file whole" << 0;
    QTest::newRow("result with a wrong digest")
        << QStringList{"held->wrong"} << "" << QStringList{patch0 + " bytes=0-", file + " bytes=0-"}
        << "not patching .*: result_unverified, the result's digest is" << 0;
    QTest::newRow("truncated patch resumed after a break")
        << QStringList{"held->new"} << "break" << QStringList{patch0 + " bytes=0-", patch0 + " bytes=HALF-"}
        << "made .* and a patch of" << 1;
    QTest::newRow("patch host that breaks before a byte")
        << QStringList{"held->new"} << "refuse" << QStringList{patch0 + " bytes=0-", file + " bytes=0-"}
        << "not patching .*: the patch was not fetched" << 0;
    QTest::newRow("chain: the older of two earlier releases held")
        << QStringList{"between->new", "held->new"} << "" << QStringList{"patch1 bytes=0-"} << "made .* and a patch of"
        << 1;
    // A patch that makes more than the bound of a file without a size stops there.
    QTest::newRow("result beyond the bound of an unsized file")
        << QStringList{"held->huge"} << "unsized" << QStringList{patch0 + " bytes=0-", file + " bytes=0-"}
        << "not patching .*: result_unverified, the patch makes more than the bound of 250000 bytes" << 0;
}

void tst_patches::outcomes()
{
    QFETCH(QStringList, patches);
    QFETCH(QString, host);
    QFETCH(QStringList, fetched);
    QFETCH(QString, logged);
    QFETCH(int, patched);

    const QByteArray held = TestEnv::randomBytes(200000, seed);
    const QByteArray between = edited(held, 0x11);
    const QByteArray next = edited(between, 0x22);
    const QMap<QString, QByteArray> bytes{{"held", held},
                                          {"between", between},
                                          {"other-size", TestEnv::randomBytes(150000, seed + 1)},
                                          {"other-bytes", edited(held, 0x33)},
                                          {"new", next},
                                          {"wrong", edited(next, 0x44)},
                                          {"huge", held + held + held}};
    QStringList log;
    serve("1.0", 100, held);
    QCOMPARE(runCycle(true, &log), QString("success"));

    QJsonArray listed;
    for (int i = 0; i < patches.size(); ++i) {
        const QStringList ends = patches.at(i).split("->");
        QByteArray made;
        QJsonObject entry = patch("1.1", "patch" + QString::number(i), bytes[ends.at(0)], bytes[ends.at(1)], &made);
        if (i == 0 && host == "wrong-sha256")
            entry.insert("sha256", hex(TestEnv::sha256Hex("other")));
        if (i == 0 && host == "refuse")
            server->pushOnce(("/rel/1.1/" + PatchDirName + "/patch0").toUtf8(), Behaviour{}.body(made).dropAfter(0));
        // The first answer breaks off; the second, resumed, is whole.
        if (i == 0 && host == "break") {
            server->pushOnce(("/rel/1.1/" + PatchDirName + "/patch0").toUtf8(),
                             Behaviour{}.body(made).dropAfter(made.size() / 2));
            fetched.replaceInStrings("HALF", QString::number(made.size() / 2));
        }
        listed.append(entry);
    }
    if (host == "unsized")
        manager->setUnsizedFileLimit(250000);
    serve("1.1", 200, next, listed, host != "unsized");
    server->clearRequests();
    QCOMPARE(runCycle(false, &log), QString("success"));

    QStringList asked;
    for (const FakeHttpServer::Request &request : server->requests()) {
        if (!request.path.startsWith("/rel/1.1/") || request.path.endsWith("policy.json"))
            continue;
        const QString path = QString::fromUtf8(request.path).mid(QString("/rel/1.1/").size());
        asked << QString(path).remove(PatchDirName + "/") + " " + QString::fromLatin1(request.header("Range"));
    }
    QCOMPARE(asked, fetched);
    QCOMPARE(TestEnv::readFile(install + "/1/1.1/bin/a.bin"), next);
    const QString lines = log.join('\n');
    QVERIFY2(QRegularExpression(logged).match(lines).hasMatch(), qPrintable(lines));
    // A patch that fails costs no failed attempt.
    QVERIFY(!log.contains("download_error"));
    const QRegularExpression tally(QString("release 1/1.1: .*, (\\d+) files \\((\\d+) bytes\\) made from patches"));
    const QRegularExpressionMatch counted = tally.match(lines);
    QCOMPARE(counted.hasMatch(), patched > 0);
    if (patched > 0)
        QCOMPARE(counted.captured(2).toLongLong(), qint64(next.size()));
    // Nothing of the patches stays behind.
    QVERIFY(!QFileInfo::exists(install + "/1/software_upgrade.staging"));
}

QTEST_MAIN(tst_patches)
#include "tst_patches.moc"
