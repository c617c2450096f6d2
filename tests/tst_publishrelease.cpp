// publish_release run as a release engineer runs it, in a working directory that a local
// process may have prepared: what it refuses before writing anything, what it reads of an
// earlier release, the version service's answer it writes, and its command line.

#include "publishcommand.h"
#include "releasepatch.h"
#include "testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

// Long enough for any run on a loaded machine; a publisher that hangs on a FIFO or reads a
// device without end is stopped here.
constexpr int RunTimeoutMs = 60000;

struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run publish(const QStringList &arguments)
{
    Run run;
    QProcess process;
    process.start(PUBLISH_BINARY, arguments);
    run.finished = process.waitForStarted(10000) && process.waitForFinished(RunTimeoutMs)
                   && process.exitStatus() == QProcess::NormalExit;
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Every entry below `dir`, links not followed: a file with its bytes' digest, a link with
// where it leads.
QStringList snapshot(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString path = QDir(dir).relativeFilePath(entry.filePath());
        if (entry.isSymLink())
            entries << path + " -> " + entry.symLinkTarget();
        else if (entry.isFile())
            entries << path + " " + QString::fromLatin1(TestEnv::sha256Hex(TestEnv::readFile(entry.filePath())));
        else
            entries << path + "/";
    }
    entries.sort();
    return entries;
}

QJsonObject entryOf(const QJsonObject &policy, const QString &path)
{
    for (const QJsonValue &file : policy.value("files").toArray()) {
        if (file.toObject().value("path").toString() == path)
            return file.toObject();
    }
    return QJsonObject();
}

QString hex(const QByteArray &digest)
{
    return QString::fromLatin1(digest);
}

// A version-service answer of product 7 that offers `softwares`.
QByteArray answerOffering(const QJsonArray &softwares)
{
    const QJsonObject data{{"url", "http://127.0.0.1:1/svc"}, {"callbackUrl", "http://127.0.0.1:1/cb"},
                           {"productId", 7}, {"softwares", softwares}};
    return QJsonDocument(QJsonObject{{"code", 0}, {"data", data}}).toJson();
}

} // namespace

class tst_publishrelease : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void refusesBeforeWriting_data();
    void refusesBeforeWriting();
    void publishesWhereNothingIsPlanted();
    void previousReadsRegularFilesOnly_data();
    void previousReadsRegularFilesOnly();
    void answerOffersOneReleaseOfTheItem();
    void commandLine_data();
    void commandLine();
    void readmeShowsTheUsage();

private:
    QString at(const QString &path) const { return work->path() + "/" + path; }
    // Makes `where` (below the working directory) a link to `target`: "VICTIM", "OUTSIDE",
    // or "MOVED", which moves what is at `where` outside first, so that the link leads to
    // the same bytes.
    bool plantLink(const QString &where, const QString &target);
    QStringList arguments() const;

    quint32 suiteSeed = 0;
    std::unique_ptr<QTemporaryDir> work;
    // The release 1.0 of item 5, published to "prev", and its successor 2.0.
    QMap<QString, QByteArray> first;
    QMap<QString, QByteArray> second;
    // Where the patches of bin/core.bin and lib/x/util.bin from 1.0 go.
    QString patchOfCore;
    QString patchOfLib;
};

void tst_publishrelease::initTestCase()
{
    suiteSeed = TestEnv::seed("PUBLISH_SEED", 31);
}

void tst_publishrelease::init()
{
    const quint32 seed = suiteSeed ^ TestEnv::stableHash(QTest::currentDataTag());
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    const QByteArray core = TestEnv::randomBytes(200000, seed);
    QByteArray changedCore = core;
    changedCore.replace(50000, 20, "a changed function..");
    const QByteArray lib = TestEnv::randomBytes(150000, seed + 1);
    QByteArray changedLib = lib;
    changedLib.replace(1000, 16, "a changed symbol");
    first = {{"bin/core.bin", core}, {"lib/x/util.bin", lib}, {"same.txt", "unchanged\n"}};
    second = {{"bin/core.bin", changedCore}, {"lib/x/util.bin", changedLib}, {"same.txt", "unchanged\n"},
              {"new.txt", "new\n"}};
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        QVERIFY(TestEnv::writeFile(at("v1/" + it.key()), it.value()));
    for (auto it = second.cbegin(); it != second.cend(); ++it)
        QVERIFY(TestEnv::writeFile(at("v2/" + it.key()), it.value()));
    const Run previous = publish({at("v1"), at("prev")});
    QVERIFY2(previous.finished && previous.exitCode == 0, previous.err);
    const auto patchPath = [](const QByteArray &from, const QByteArray &to) {
        return PatchDirName + "/" + hex(TestEnv::sha256Hex(from)) + "-" + hex(TestEnv::sha256Hex(to)) + ".zst";
    };
    patchOfCore = patchPath(core, changedCore);
    patchOfLib = patchPath(lib, changedLib);
    // A file of someone else's that a write through a link would change: another product's
    // answer, so that it reads as an answer too.
    QVERIFY(TestEnv::writeFile(at("victim.json"), answerOffering({QJsonObject{{"softwareId", 9}}})));
    QVERIFY(QDir().mkpath(at("outside")));
}

bool tst_publishrelease::plantLink(const QString &where, const QString &target)
{
    QString to = at("victim.json");
    if (target == "OUTSIDE") {
        to = at("outside");
    } else if (target == "MOVED") {
        to = at("outside/" + QFileInfo(where).fileName());
        if (!QFile::rename(at(where), to) && !QDir().rename(at(where), to))
            return false;
    }
    return QDir().mkpath(QFileInfo(at(where)).absolutePath()) && QFile::link(to, at(where));
}

QStringList tst_publishrelease::arguments() const
{
    return {"--previous", at("prev"), "--software-id", "5", "--version", "2.0",
            "--service-answer", at("answer.json"), "--release-id", "52",
            "--policy-url", "http://127.0.0.1:1/5/2.0/policy.json", "--service-url", "http://127.0.0.1:1/svc",
            "--callback-url", "http://127.0.0.1:1/cb", "--product-id", "7",
            at("v2"), at("out")};
}

void tst_publishrelease::refusesBeforeWriting_data()
{
    QTest::addColumn<QStringList>("links");    // "where>target" below the working directory (see plantLink)
    QTest::addColumn<QByteArray>("answer");    // the answer file's bytes; none when empty
    QTest::addColumn<QString>("refusedName");  // a file of the release the agent would refuse
    QTest::addColumn<QStringList>("shown");    // what the messages must name, all in one run
    const QByteArray noSoftwares = R"({"code": 0, "data": {"url": "http://127.0.0.1:1/svc",
        "callbackUrl": "http://127.0.0.1:1/cb", "productId": 7, "softwares": {"softwareId": 5}}})";
    const QStringList none;

    QTest::newRow("a link at a patch path") << QStringList{"out/PATCH>VICTIM"} << QByteArray() << QString()
                                            << QStringList{"out/PATCH"};
    QTest::newRow("a link at the policy, beside a refused name")
        << QStringList{"out/policy.json>VICTIM"} << QByteArray() << "CON" << QStringList{"out/policy.json", "CON"};
    QTest::newRow("a link at the signature, beside a malformed answer")
        << QStringList{"out/policy.json.sig>VICTIM"} << noSoftwares << QString()
        << QStringList{"out/policy.json.sig", "answer.json"};
    QTest::newRow("a link at the service answer") << QStringList{"answer.json>VICTIM"} << QByteArray() << QString()
                                                  << QStringList{"answer.json"};
    QTest::newRow("a link elsewhere in the output directory")
        << QStringList{"out/docs>OUTSIDE"} << QByteArray() << QString() << QStringList{"out/docs"};
    QTest::newRow("a link at the earlier release's policy")
        << QStringList{"prev/policy.json>MOVED"} << QByteArray() << QString() << QStringList{"prev/policy.json"};
    QTest::newRow("softwares not an array") << none << noSoftwares << QString()
                                            << QStringList{"answer.json", "softwares"};
    QTest::newRow("an answer that is no JSON, beside a link in the output directory")
        << QStringList{"out/bin>OUTSIDE"} << QByteArray("offers: 5/2.0\n") << QString()
        << QStringList{"answer.json", "out/bin"};
    QTest::newRow("data not an object, beside a refused name")
        << none << QByteArray(R"({"code": 0, "data": [5]})") << "a|b.txt" << QStringList{"answer.json", "a|b.txt"};
}

// Everything is judged before anything is written, and one run names every reason: the
// working directory, and whatever a link in it leads to, stay as they were.
void tst_publishrelease::refusesBeforeWriting()
{
    QFETCH(QStringList, links);
    QFETCH(QByteArray, answer);
    QFETCH(QString, refusedName);
    QFETCH(QStringList, shown);
    if (!answer.isEmpty())
        QVERIFY(TestEnv::writeFile(at("answer.json"), answer));
    if (!refusedName.isEmpty())
        QVERIFY(TestEnv::writeFile(at("v2/" + refusedName), "refused"));
    for (const QString &link : links) {
        const QStringList parts = link.split('>');
        QVERIFY(plantLink(QString(parts.at(0)).replace("PATCH", patchOfCore), parts.at(1)));
    }
    const QStringList before = snapshot(work->path());

    const Run run = publish(arguments());
    QVERIFY2(run.finished, run.err);
    QCOMPARE(run.exitCode, 1);
    for (QString name : shown) {
        name.replace("PATCH", patchOfCore);
        QVERIFY2(run.err.contains(name.toUtf8()), "not named: " + name.toUtf8() + "\n" + run.err);
    }
    QVERIFY2(run.err.contains("nothing written"), run.err);
    QCOMPARE(snapshot(work->path()), before);
}

// The same working directory with nothing planted: the release, its patches and the offer.
void tst_publishrelease::publishesWhereNothingIsPlanted()
{
    const Run run = publish(arguments());
    QVERIFY2(run.finished && run.exitCode == 0, run.err);
    // The files and patches under their names, and nothing left under another.
    QStringList expected{"bin/core.bin", "lib/x/util.bin", "new.txt", "policy.json", "same.txt", patchOfCore,
                         patchOfLib};
    expected.sort();
    QCOMPARE(TestEnv::listTree(at("out")), expected);
    const QJsonObject policy = QJsonDocument::fromJson(TestEnv::readFile(at("out/policy.json"))).object();
    for (auto it = second.cbegin(); it != second.cend(); ++it)
        QCOMPARE(TestEnv::readFile(at("out/" + it.key())), it.value());
    const QJsonArray corePatches = entryOf(policy, "bin/core.bin").value("patches").toArray();
    QCOMPARE(corePatches.size(), 1);
    QCOMPARE(corePatches.at(0).toObject().value("path").toString(), patchOfCore);
    QVERIFY(QFileInfo(at("out/" + patchOfCore)).isFile());
    QVERIFY(!entryOf(policy, "same.txt").contains("patches"));
    const QJsonArray offers =
        QJsonDocument::fromJson(TestEnv::readFile(at("answer.json"))).object().value("data").toObject().value("softwares").toArray();
    QCOMPARE(offers.size(), 1);
    QCOMPARE(offers.at(0).toObject().value("version").toString(), QString("2.0"));
}

void tst_publishrelease::previousReadsRegularFilesOnly_data()
{
    QTest::addColumn<QString>("planted"); // the entry of the earlier release that is replaced
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("unpatched"); // the file that loses its patch
    QTest::newRow("a link out, to the same bytes") << "bin/core.bin" << "link out" << "bin/core.bin";
    QTest::newRow("a link out on the way, to the same bytes") << "lib" << "link out" << "lib/x/util.bin";
    QTest::newRow("a FIFO") << "bin/core.bin" << "fifo" << "bin/core.bin";
    QTest::newRow("a link to /dev/zero") << "lib/x/util.bin" << "/dev/zero" << "lib/x/util.bin";
}

// What an earlier release holds in place of a file is named, and costs that file's patch
// alone: it is published whole, the other file still gets its patch, and the publisher is
// never held, nor led outside the earlier release.
void tst_publishrelease::previousReadsRegularFilesOnly()
{
    QFETCH(QString, planted);
    QFETCH(QString, kind);
    QFETCH(QString, unpatched);
    const QString where = "prev/" + planted;
    if (kind == "link out") {
        QVERIFY(plantLink(where, "MOVED"));
    } else if (kind == "fifo") {
        QVERIFY(QFile::remove(at(where)));
        QCOMPARE(::mkfifo(QFile::encodeName(at(where)).constData(), 0644), 0);
    } else {
        QVERIFY(QFile::remove(at(where)));
        QVERIFY(QFile::link(kind, at(where)));
    }

    const Run run = publish({"--previous", at("prev"), at("v2"), at("out")});
    QVERIFY2(run.finished, "held: " + run.err);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains(at(where).toUtf8()), run.err);
    QVERIFY2(run.err.contains("publishing " + unpatched.toUtf8() + " whole"), run.err);
    const QJsonObject policy = QJsonDocument::fromJson(TestEnv::readFile(at("out/policy.json"))).object();
    QVERIFY(!entryOf(policy, unpatched).contains("patches"));
    const QString patched = unpatched == "bin/core.bin" ? "lib/x/util.bin" : "bin/core.bin";
    QCOMPARE(entryOf(policy, patched).value("patches").toArray().size(), 1);
    for (auto it = second.cbegin(); it != second.cend(); ++it)
        QCOMPARE(TestEnv::readFile(at("out/" + it.key())), it.value());
    QCOMPARE(TestEnv::listTree(at("out/" + PatchDirName)).size(), 1);
}

// Publishing a release of an item makes it the one offer of that item, wherever the answer
// offered others; every other entry stays as it was, in its place.
void tst_publishrelease::answerOffersOneReleaseOfTheItem()
{
    const QJsonObject otherItem{{"softwareId", 6}, {"version", "3.0"}, {"id", 61}, {"versionType", "force"},
                                {"policyUrl", "http://127.0.0.1:1/6/3.0/policy.json"},
                                {"extra", QJsonObject{{"nested", QJsonArray{1, QJsonValue(), "x"}}}}};
    // The agent reads a softwareId that is no number as item 0: this is no offer of item 5.
    const QJsonObject itemAsText{{"softwareId", "5"}, {"version", "0.9"}};
    QVERIFY(TestEnv::writeFile(at("answer.json"),
                               answerOffering({QJsonObject{{"softwareId", 5}, {"version", "1.1"}, {"id", 51}},
                                               otherItem, "not an offer",
                                               QJsonObject{{"softwareId", 5}, {"version", "1.0"}, {"id", 50}},
                                               itemAsText,
                                               QJsonObject{{"softwareId", 5.0}, {"version", "0.8"}}})));

    const Run run = publish({"--service-answer", at("answer.json"), "--software-id", "5", "--version", "2.0",
                             "--release-id", "52", "--policy-url", "http://127.0.0.1:1/5/2.0/policy.json"});
    QVERIFY2(run.finished && run.exitCode == 0, run.err);
    const QJsonObject answer = QJsonDocument::fromJson(TestEnv::readFile(at("answer.json"))).object();
    const QJsonObject offer{{"softwareId", 5}, {"version", "2.0"}, {"versionType", "normal"}, {"id", 52},
                            {"policyUrl", "http://127.0.0.1:1/5/2.0/policy.json"}};
    QCOMPARE(answer.value("data").toObject().value("softwares").toArray(),
             QJsonArray({offer, otherItem, "not an offer", itemAsText}));
    QCOMPARE(answer.value("data").toObject().value("url").toString(), QString("http://127.0.0.1:1/svc"));
    QCOMPARE(answer.value("code").toInt(-1), 0);
}

void tst_publishrelease::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err"); // what the error output must hold
    const QByteArray usage(PublishReleaseUsage);
    QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << QByteArray();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << usage << QByteArray();
    QTest::newRow("--version") << QStringList{"--version"} << 0
                               << QByteArray("publish_release " PUBLISH_RELEASE_VERSION "\n") << QByteArray();
    QTest::newRow("an unknown option") << QStringList{"--bogus", "a", "b"} << 2 << QByteArray()
                                       << QByteArray("'bogus'.\n") + usage;
    QTest::newRow("an unknown option among known ones")
        << QStringList{"--software-id", "5", "--md5", "a", "b"} << 2 << QByteArray() << QByteArray("'md5'.\n") + usage;
}

void tst_publishrelease::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    const Run run = publish(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out, out);
    if (err.isEmpty())
        QCOMPARE(run.err, QByteArray());
    else
        QVERIFY2(run.err.endsWith(err), run.err);
}

// The README shows the command line as --help prints it.
void tst_publishrelease::readmeShowsTheUsage()
{
    const QString readme = QString::fromUtf8(TestEnv::readFile(README_FILE));
    const int start = readme.indexOf("```\nusage: publish_release ");
    QVERIFY2(start >= 0, "no usage block in " README_FILE);
    const int end = readme.indexOf("```\n", start + 4);
    QVERIFY(end > start);
    const Run run = publish({"--help"});
    QCOMPARE(readme.mid(start + 4, end - start - 4), QString::fromUtf8(run.out));
}

QTEST_GUILESS_MAIN(tst_publishrelease)
#include "tst_publishrelease.moc"
