// A service that reaches a running update cycle: while a slow host holds a file, each tick
// still asks the service, and a reply that withdraws the release in flight ends the cycle.

#include "configmanager.h"
#include "downloadcontrol.h"
#include "cversionmanager.h"
#include "fakehttpserver.h"
#include "logcapture.h"
#include "managerfixture.h"
#include "progressfile.h"
#include "records.h"
#include "releasebuilder.h"
#include "stdoutcapture.h"
#include "testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using Behaviour = FakeHttpServer::Behaviour;

namespace {

QJsonObject readProgress(const QString &install)
{
    return QJsonDocument::fromJson(TestEnv::readFile(install + "/" + ProgressFile::FileName)).object();
}

} // namespace

class tst_withdrawal : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void withdrawnWhileDripping();
    void stillOfferedChangesNothing();
    void withdrawnWhilePaused_data();
    void withdrawnWhilePaused();

private:
    // The release `version` of item `softwareId`, one file of `file`, at /rel/<id>/<version>/.
    QJsonObject publish(int softwareId, const QString &version, const QByteArray &file, const Behaviour &how);
    void offer(const QJsonArray &softwares, int status = 200, const QByteArray &retryAfter = QByteArray());
    // Waits until the file worker has more than a few bytes of the dripped file recorded.
    bool dripUnderWay();

    quint32 seed = 0;
    QByteArray dripped;
};

void tst_withdrawal::init()
{
    setUpManager();
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
    ConfigManager::SetUrl(server->url("/svc").toString());
    seed = TestEnv::seed("WITHDRAWAL_SEED", 32);
    manager->setRandomSeed(seed);
    // 1,000 bytes every 20 ms: far above the minimum rate, and 6 s for the file.
    dripped = TestEnv::randomBytes(300000, seed);
}

void tst_withdrawal::cleanup()
{
    tearDownManager();
}

QJsonObject tst_withdrawal::publish(int softwareId, const QString &version, const QByteArray &file,
                                    const Behaviour &how)
{
    const QString base = QString("/rel/%1/%2/").arg(softwareId).arg(version);
    server->setRoute((base + "big.bin").toUtf8(), Behaviour(how).body(file));
    const QJsonObject entry{{"path", "big.bin"},
                            {"md5", QString::fromLatin1(TestEnv::md5Hex(file))},
                            {"size", file.size()}};
    server->setRoute((base + "policy.json").toUtf8(),
                     Behaviour{}.body(QJsonDocument(QJsonObject{{"files", QJsonArray{entry}}}).toJson()));
    return QJsonObject{{"softwareId", softwareId}, {"version", version}, {"versionType", ""},
                       {"id", softwareId * 100}, {"softwareTag", "tag"},
                       {"policyUrl", server->url(base + "policy.json").toString()}};
}

void tst_withdrawal::offer(const QJsonArray &softwares, int status, const QByteArray &retryAfter)
{
    const QJsonObject data{{"url", server->url("/svc").toString()}, {"callbackUrl", server->url("/cb").toString()},
                           {"productId", 7}, {"softwares", softwares}};
    Behaviour answer = Behaviour{}.status(status).body(QJsonDocument(QJsonObject{{"data", data}}).toJson());
    if (!retryAfter.isEmpty())
        answer.header("Retry-After", retryAfter);
    server->setRoute("/svc", answer);
}

bool tst_withdrawal::dripUnderWay()
{
    return QTest::qWaitFor([] { return ConfigManager::GetDownRecord().startPos >= 20000; }, 10000);
}

// The release in flight is withdrawn and another offered: at the next tick the cycle ends,
// the dripped file's offset stays in the resume record, and the new release is installed.
void tst_withdrawal::withdrawnWhileDripping()
{
    offer({publish(1, "1.0", dripped, Behaviour{}.drip(1000, 20))});
    // The new release's policy comes slowly, so that the record is seen before its file starts.
    const QByteArray next = TestEnv::randomBytes(5000, seed + 1);
    const QJsonObject replacement = publish(1, "2.0", next, Behaviour{});
    const QJsonObject entry{{"path", "big.bin"}, {"md5", QString::fromLatin1(TestEnv::md5Hex(next))},
                            {"size", next.size()}};
    server->setRoute("/rel/1/2.0/policy.json",
                     Behaviour{}.body(QJsonDocument(QJsonObject{{"files", QJsonArray{entry}}}).toJson()).drip(40, 100));

    bool underWay = false, busy = false, abandoned = false, ended = false;
    ResumeRecord record;
    QStringList log;
    int asked = 0;
    {
        StdoutCapture out;
        manager->Start("main", 7, install, "prod");
        underWay = dripUnderWay();
        busy = probe->busy();
        offer({replacement});
        LogCapture messages;
        probe->tick();
        abandoned = QTest::qWaitFor([&] {
            return messages.messages().contains("release 1/1.0 is no longer offered; abandoning the update cycle");
        }, 5000);
        record = ConfigManager::GetDownRecord();
        asked = server->requestsFor("/rel/1/1.0/big.bin").size();
        ended = QTest::qWaitFor([] { return Releases::status() == "success"; }, 15000);
        log = messages.messages();
    }
    QVERIFY(underWay && busy);
    QVERIFY2(abandoned, qPrintable(log.join('\n')));
    QCOMPARE(server->requestsFor("/svc").size(), 2);
    // The dripped file's offset stays recorded, as a break leaves it.
    QCOMPARE(record.version, QString("1.0"));
    QCOMPARE(record.fileName, QString("big.bin"));
    QVERIFY(ResumeState::IsInterrupted(record.state));
    QVERIFY2(record.startPos >= 20000 && record.startPos < quint64(dripped.size()),
             qPrintable(QString::number(record.startPos)));

    QVERIFY2(ended, qPrintable(Releases::status()));
    QCOMPARE(TestEnv::readFile(install + "/1/2.0/big.bin"), next);
    const QJsonArray versions = ConfigManager::GetsoftwareVersion().value("versions").toArray();
    QCOMPARE(versions.size(), 1);
    QCOMPARE(versions.first().toObject().value("version").toString(), QString("2.0"));
    // The dripped file was given up, not fetched on.
    QTest::qWait(100);
    QCOMPARE(server->requestsFor("/rel/1/1.0/big.bin").size(), asked);
    QVERIFY(!QFileInfo::exists(install + "/1/1.0"));
}

// A reply that still offers the release in flight, whatever else it says, leaves the cycle
// alone: only its Retry-After is kept, and the release it adds waits for the next cycle.
void tst_withdrawal::stillOfferedChangesNothing()
{
    const QByteArray small = TestEnv::randomBytes(300000, seed + 2);
    const QJsonObject first = publish(1, "1.0", small, Behaviour{}.drip(5000, 20));
    offer({first});
    bool underWay = false, held = false, busy = false, ended = false;
    {
        StdoutCapture out;
        manager->Start("main", 7, install, "prod");
        underWay = dripUnderWay();
        offer({publish(2, "1.0", TestEnv::randomBytes(100, seed + 3), Behaviour{}), first}, 503, "600");
        probe->tick();
        held = QTest::qWaitFor([&] { return probe->queryHoldMs() > 0; }, 5000);
        busy = probe->busy();
        ended = QTest::qWaitFor([] { return Releases::status() == "success"; }, 15000);
    }
    QVERIFY(underWay);
    QVERIFY(held && busy);
    QVERIFY2(ended, qPrintable(Releases::status()));
    QCOMPARE(TestEnv::readFile(install + "/1/1.0/big.bin"), small);
    QCOMPARE(ConfigManager::GetsoftwareVersion().value("versions").toArray().size(), 1);
    QVERIFY(server->requestsFor("/rel/2/1.0/policy.json").isEmpty());
}

void tst_withdrawal::withdrawnWhilePaused_data()
{
    QTest::addColumn<bool>("midFile"); // paused while the file arrives, or before it starts
    QTest::newRow("paused mid-file") << true;
    QTest::newRow("paused before the file starts") << false;
}

// The client pauses, and then the service withdraws the release: the cycle ends, the next
// one waits for the unpause like any, and the file given up is never asked for again,
// neither by the attempt held in the worker nor by the file start kept for the unpause,
// even when the unpause comes while the next cycle still fetches its policy.
void tst_withdrawal::withdrawnWhilePaused()
{
    QFETCH(bool, midFile);
    offer({publish(1, "1.0", dripped, Behaviour{}.drip(1000, 20))});
    const QByteArray next = TestEnv::randomBytes(5000, seed + 4);
    const QJsonObject replacement = publish(1, "2.0", next, Behaviour{});
    const QJsonObject entry{{"path", "big.bin"}, {"md5", QString::fromLatin1(TestEnv::md5Hex(next))},
                            {"size", next.size()}};
    // 2 s for the new release's policy: the unpause comes while it arrives.
    server->setRoute("/rel/1/2.0/policy.json",
                     Behaviour{}.body(QJsonDocument(QJsonObject{{"files", QJsonArray{entry}}}).toJson()).drip(8, 100));
    const QString control = install + "/" + DownloadControl::FileName;
    if (!midFile)
        QVERIFY(TestEnv::writeFile(control, "[download]\npaused=true\n"));

    bool paused = false, abandoned = false, ended = false;
    int asked = 0;
    QStringList log;
    {
        StdoutCapture out;
        LogCapture messages;
        manager->Start("main", 7, install, "prod");
        if (midFile) {
            paused = dripUnderWay();
            QVERIFY(TestEnv::writeFile(control, "[download]\npaused=true\n"));
            paused = paused && QTest::qWaitFor([&] { return messages.messages().contains("downloads paused by the client"); },
                                               5000);
        } else {
            // The policy is in and the file start waits.
            paused = QTest::qWaitFor([&] { return readProgress(install).value("state").toString() == "paused"; }, 5000);
        }
        asked = server->requestsFor("/rel/1/1.0/big.bin").size();
        offer({replacement});
        probe->tick();
        abandoned = QTest::qWaitFor([&] {
            return messages.messages().contains("release 1/1.0 is no longer offered; abandoning the update cycle");
        }, 5000);
        QVERIFY(TestEnv::writeFile(control, "[download]\npaused=false\n"));
        QVERIFY(QTest::qWaitFor([&] { return messages.messages().contains("downloads resumed by the client"); }, 5000));
        ended = QTest::qWaitFor([] { return Releases::status() == "success"; }, 15000);
        QTest::qWait(200);
        log = messages.messages();
    }
    QVERIFY(paused);
    QCOMPARE(asked, midFile ? 1 : 0);
    QVERIFY2(abandoned, qPrintable(log.join('\n')));
    QVERIFY2(ended, qPrintable(Releases::status()));
    QCOMPARE(TestEnv::readFile(install + "/1/2.0/big.bin"), next);
    QCOMPARE(server->requestsFor("/rel/1/2.0/big.bin").size(), 1);
    QCOMPARE(server->requestsFor("/rel/1/1.0/big.bin").size(), asked);
    QVERIFY(!QFileInfo::exists(install + "/1/1.0"));
    const QJsonArray versions = ConfigManager::GetsoftwareVersion().value("versions").toArray();
    QCOMPARE(versions.size(), 1);
    QCOMPARE(versions.first().toObject().value("version").toString(), QString("2.0"));
}

QTEST_MAIN(tst_withdrawal)
#include "tst_withdrawal.moc"
