// The cap on the download rate: how closely paced reads hold it, where it comes from, and
// that the rules for broken and slow transfers still hold beneath it.

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/downloadhttp.h"
#include "download/rategovernor.h"
#include "download/stagedtarget.h"
#include "fakehttpserver.h"
#include "logcapture.h"
#include "sandboxfixture.h"
#include "testenv.h"
#include "versionmanagerprobe.h"
#include "workerrun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

using B = FakeHttpServer::Behaviour;

const QByteArray FilePath = "/files/big.bin";

// Throughput is judged over windows of this length, from this long after the start on.
constexpr qint64 WindowMs = 10000;
constexpr qint64 SettleMs = 1000;

} // namespace

class tst_ratecap : public SandboxFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void capHolds_data();
    void capHolds();
    void idleBanksNothing_data();
    void idleBanksNothing();
    void capFromConfig_data();
    void capFromConfig();
    void rulesHoldUnderCap_data();
    void rulesHoldUnderCap();

private:
    QString target() const { return sandbox->install + "/sw/1.0/big.bin"; }
    QString configFile() const { return QCoreApplication::applicationDirPath() + "/config.ini"; }
};

void tst_ratecap::init()
{
    setUpSandbox();
    QFile::remove(configFile());
}

void tst_ratecap::cleanup()
{
    QFile::remove(configFile());
    tearDownSandbox();
}

void tst_ratecap::capHolds_data()
{
    QTest::addColumn<qint64>("cap");
    QTest::newRow("256 KiB/s") << qint64(256 * 1024);
    QTest::newRow("2 MiB/s") << qint64(2 * 1024 * 1024);
    QTest::newRow("20 MiB/s") << qint64(20 * 1024 * 1024);
}

// A host that sends as fast as it is read, under a cap: the bytes taken in every 10 s window
// after the first second stay within a tenth of the cap. Windows are measured on the
// samples' own timestamps, so a late sample lengthens its window instead of skewing it.
void tst_ratecap::capHolds()
{
    QFETCH(qint64, cap);
    // Writes of 1 MiB: the host in this process sends one write per pass of the event loop,
    // which at 64 KiB would hold it below the highest cap.
    server->setRoute(FilePath, B().endless(1024 * 1024));
    RateGovernor governor(cap);
    auto worker = std::make_unique<downloadhttp>();
    worker->setRateGovernor(&governor);
    QSignalSpy outcomes(worker.get(), &downloadhttp::DownWorkFinished);
    QJsonObject job{{"path", target()}, {"url", server->url(QString::fromLatin1(FilePath)).toString()}, {"md5", ""}};

    QElapsedTimer clock;
    clock.start();
    QVERIFY(worker->Init(job, 0, false));
    QVector<QPair<qint64, qint64>> samples;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { samples.append({clock.elapsed(), qint64(worker->resumableOffset())}); });
    sampler.start(50);
    const qint64 runMs = SettleMs + WindowMs + 1500;
    QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() >= runMs || !outcomes.isEmpty(); }, int(runMs) * 3));
    sampler.stop();
    QVERIFY2(outcomes.isEmpty(), "the transfer ended early");
    worker.reset();

    double lowest = 1e9, highest = 0;
    int windows = 0;
    for (int i = 0; i < samples.size(); ++i) {
        if (samples.at(i).first < SettleMs)
            continue;
        int j = i;
        while (j < samples.size() && samples.at(j).first - samples.at(i).first < WindowMs)
            ++j;
        if (j == samples.size())
            break;
        const double rate = double(samples.at(j).second - samples.at(i).second) * 1000.0
                            / double(samples.at(j).first - samples.at(i).first);
        lowest = qMin(lowest, rate / double(cap));
        highest = qMax(highest, rate / double(cap));
        ++windows;
    }
    qInfo("cap %lld B/s: %d windows of 10 s, throughput %.1f %% to %.1f %% of the cap", cap, windows,
          lowest * 100, highest * 100);
    QVERIFY(windows > 0);
    QVERIFY2(lowest >= 0.9 && highest <= 1.1, qPrintable(QString("%1 to %2").arg(lowest).arg(highest)));
}

void tst_ratecap::idleBanksNothing_data()
{
    QTest::addColumn<int>("idleMs"); // between the cap being set and the download
    QTest::newRow("at once") << 0;
    // Ten idle minutes between two polls, in small.
    QTest::newRow("after 3 s idle") << 3000;
}

// Time without downloads banks no allowance: from its first byte on, a download takes at most
// the cap times the time since it started, plus the one burst the allowance holds. Every
// sample is taken before its time is read, so a slow machine only makes the bound looser.
void tst_ratecap::idleBanksNothing()
{
    QFETCH(int, idleMs);
    const qint64 cap = 100 * 1024;
    server->setRoute(FilePath, B().endless(1024 * 1024));
    RateGovernor governor(cap);
    QTest::qWait(idleMs);
    auto worker = std::make_unique<downloadhttp>();
    worker->setRateGovernor(&governor);
    QSignalSpy outcomes(worker.get(), &downloadhttp::DownWorkFinished);
    QJsonObject job{{"path", target()}, {"url", server->url(QString::fromLatin1(FilePath)).toString()}, {"md5", ""}};

    QElapsedTimer clock;
    clock.start();
    QVERIFY(worker->Init(job, 0, false));
    qint64 taken = 0;
    qint64 worstExcess = std::numeric_limits<qint64>::min();
    QString firstOver;
    const auto sample = [&] {
        taken = qint64(worker->resumableOffset());
        // The time read is whole milliseconds, rounded down: one more makes it never short.
        const qint64 bound = cap * (clock.elapsed() + 1) / 1000 + governor.burstBytes();
        worstExcess = qMax(worstExcess, taken - bound);
        if (taken > bound && firstOver.isEmpty())
            firstOver = QString("%1 bytes taken after %2 ms, more than %3").arg(taken).arg(clock.elapsed()).arg(bound);
    };
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, sample);
    sampler.start(5);
    // Until the transfer is well past the burst, and past most of what 3 s idle would bank.
    QVERIFY(QTest::qWaitFor([&] { return taken >= 8 * governor.burstBytes() || !outcomes.isEmpty(); }, 60000));
    sampler.stop();
    sample();
    QVERIFY2(outcomes.isEmpty(), "the transfer ended early");
    qInfo("%lld bytes in %lld ms; at worst %lld bytes below the bound", taken, clock.elapsed(), -worstExcess);
    QVERIFY2(firstOver.isEmpty(), qPrintable(firstOver));
}

void tst_ratecap::capFromConfig_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<QString>("line"); // a log line that must be there, if any

    QTest::newRow("no config.ini") << QByteArray() << qint64(0) << QString();
    QTest::newRow("no key") << QByteArray("[customization]\nregion=eu\n") << qint64(0) << QString();
    QTest::newRow("0: no cap") << QByteArray("[download]\nmaxBytesPerSecond=0\n") << qint64(0) << QString();
    QTest::newRow("a cap") << QByteArray("[download]\nmaxBytesPerSecond=2097152\n") << qint64(2097152)
                           << "downloads capped at 2097152 bytes per second";
    QTest::newRow("below the minimum rate, raised")
        << QByteArray("[download]\nmaxBytesPerSecond=100\n") << CVersionManager::LowestRateCap
        << "maxBytesPerSecond 100 is below the minimum transfer rate";
    QTest::newRow("not a number") << QByteArray("[download]\nmaxBytesPerSecond=fast\n") << qint64(0)
                                  << "maxBytesPerSecond is no whole number";
    QTest::newRow("negative") << QByteArray("[download]\nmaxBytesPerSecond=-5\n") << qint64(0)
                              << "maxBytesPerSecond is no whole number";
}

// config.ini beside the executable sets the cap, group "download", key "maxBytesPerSecond".
void tst_ratecap::capFromConfig()
{
    QFETCH(QByteArray, config);
    QFETCH(qint64, cap);
    QFETCH(QString, line);
    if (!config.isEmpty())
        QVERIFY(TestEnv::writeFile(configFile(), config));
    server->setRoute("/svc", B().body("{}"));
    ConfigManager::SetUrl(server->url("/svc").toString());

    CVersionManager manager;
    VersionManagerProbe probe(manager);
    LogCapture log;
    manager.Start("main", 7, sandbox->install, "prod");

    QCOMPARE(probe.cap(), cap);
    if (!line.isEmpty())
        QVERIFY2(log.count(line) == 1, qPrintable(log.messages().join('\n')));
    else
        QCOMPARE(log.count("maxBytesPerSecond"), 0);
    QTRY_COMPARE(server->requestsFor("/svc").size(), 1);
}

void tst_ratecap::rulesHoldUnderCap_data()
{
    QTest::addColumn<FakeHttpServer::Behaviour>("first");
    QTest::addColumn<int>("minimumWindowMs");
    QTest::addColumn<QString>("state");

    const QByteArray payload = TestEnv::randomBytes(400 * 1024, 40);
    QTest::newRow("a break keeps its bytes") << B().body(payload).dropAfter(200 * 1024) << 500 << "NetworkError = 2";
    QTest::newRow("a host that drips") << B().body(payload).drip(100, 50) << 500 << "NetworkError = 4";
    // The silence limit, with the minimum rate out of its way.
    QTest::newRow("a host that falls silent") << B().body(payload).stallAfter(100 * 1024) << 60000
                                              << "NetworkError = ";
}

// Under a cap, a broken, slow or silent transfer ends as without one, the resume record
// counts every byte on disk, and the resumed transfer completes the file.
void tst_ratecap::rulesHoldUnderCap()
{
    QFETCH(FakeHttpServer::Behaviour, first);
    QFETCH(int, minimumWindowMs);
    QFETCH(QString, state);
    const QByteArray payload = TestEnv::randomBytes(400 * 1024, 40);
    server->pushOnce(FilePath, first);
    server->setRoute(FilePath, B().body(payload));
    RateGovernor governor(256 * 1024);
    WorkerRun run;
    run.worker.setRateGovernor(&governor);
    run.worker.setMinimumRate(4096, minimumWindowMs);
    run.worker.setStallTimeout(1000);
    QJsonObject job{{"path", target()}, {"url", server->url(QString::fromLatin1(FilePath)).toString()},
                    {"md5", QString::fromLatin1(TestEnv::md5Hex(payload))}, {"version", "1.0"},
                    {"file", "big.bin"}, {"softwareId", 1}};
    QVERIFY(run.start(job));

    QCOMPARE(run.outcome(), 0);
    QVERIFY2(ConfigManager::GetDownRecord().state.startsWith(state), qPrintable(ConfigManager::GetDownRecord().state));
    // An unfinished file's bytes are in its staging file.
    const QString staged = StagedTarget::stagedPathFor(QString(), target());
    QVERIFY(QFileInfo(staged).size() > 0);
    QCOMPARE(ConfigManager::GetDownRecord().startPos, quint64(QFileInfo(staged).size()));

    run.worker.Restart(true);
    QCOMPARE(run.outcome(1), 1);
    QCOMPARE(TestEnv::readFile(target()), payload);
}

QTEST_GUILESS_MAIN(tst_ratecap)
#include "tst_ratecap.moc"
