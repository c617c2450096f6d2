// What the client sees of an update cycle in software_upgrade.progress.json, and what it asks
// of the transfer in software_upgrade.control.ini: a pause, and a cap of its own.

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/stagedtarget.h"
#include "downloadcontrol.h"
#include "fakehttpserver.h"
#include "installlayout.h"
#include "logcapture.h"
#include "managerfixture.h"
#include "progressfile.h"
#include "releasebuilder.h"
#include "releasepatch.h"
#include "stdoutcapture.h"
#include "testenv.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using Behaviour = FakeHttpServer::Behaviour;

namespace {

using Files = QMap<QString, QByteArray>;

QJsonObject readProgress(const QString &install)
{
    return QJsonDocument::fromJson(TestEnv::readFile(install + "/" + ProgressFile::FileName)).object();
}

} // namespace

// The transfer cases publish a release with serve(), let the manager fetch it and compare the
// progress file with what the server sent and what lies on disk. The control file cases use
// DownloadControl directly, without a cycle. Settings that have to be there from the start are
// written before startManager() replaces the manager that init() made.
class tst_clientfiles : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void progressOfACycle_data();
    void progressOfACycle();
    void progressCountsFilesMadeLocally();
    void pauseMidFile();
    void capChangedMidTransfer_data();
    void capChangedMidTransfer();
    void controlFileRead_data();
    void controlFileRead();
    void badControlFile_data();
    void badControlFile();

private:
    // Release `id` of item 1, `version`, whose policy lists `files` with MD5 and, with
    // `sized`, their sizes, below /rel/<version>/.
    void serve(const QString &version, int id, const Files &files, bool sized = true);
    void writeControl(const QByteArray &text);
    // Lies beside the test program, outside the sandbox, so tearing the sandbox down does not
    // remove it.
    QString configFile() const { return QCoreApplication::applicationDirPath() + "/config.ini"; }
    // Runs a cycle, sampling the progress file as it goes.
    QString runSampled(bool first, QList<QJsonObject> &samples, QStringList *log = nullptr);

    quint32 seed = 0;
};

void tst_clientfiles::init()
{
    // A run that was killed never reached cleanup(), and its cap would carry over into this test.
    QFile::remove(configFile());
    setUpManager();
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
    ConfigManager::SetUrl(server->url("/svc").toString());
    // Held by the manager object, so a test that calls startManager() afterwards loses it and has
    // to set it again if it wants it.
    manager->setRetryBackoff(1, 4);
    seed = TestEnv::seed("CLIENTFILES_SEED", 35);
    manager->setRandomSeed(seed);
}

void tst_clientfiles::cleanup()
{
    tearDownManager();
    QFile::remove(configFile());
}

void tst_clientfiles::serve(const QString &version, int id, const Files &files, bool sized)
{
    const QString base = "/rel/" + version + "/";
    const QJsonObject software{{"softwareId", 1},      {"version", version},
                               {"versionType", ""},    {"id", id},
                               {"softwareTag", "tag"}, {"policyUrl", server->url(base + "policy.json").toString()}};
    const QJsonObject data{{"url", server->url("/svc").toString()},
                           {"callbackUrl", server->url("/cb").toString()},
                           {"productId", 7},
                           {"softwares", QJsonArray{software}}};
    // This route does not depend on the version: serving 1.1 after 1.0 sets it again, with 1.1 as
    // the only release on offer.
    server->setRoute("/svc", Behaviour{}.body(QJsonDocument(QJsonObject{{"data", data}}).toJson()));
    QJsonArray list;
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        QJsonObject entry{{"path", file.key()}, {"md5", QString::fromLatin1(TestEnv::md5Hex(file.value()))}};
        if (sized)
            entry.insert("size", file.value().size());
        list.append(entry);
        server->setRoute((base + file.key()).toUtf8(), Behaviour{}.body(file.value()));
    }
    server->setRoute((base + "policy.json").toUtf8(),
                     Behaviour{}.body(QJsonDocument(QJsonObject{{"files", list}}).toJson()));
}

void tst_clientfiles::writeControl(const QByteArray &text)
{
    QVERIFY(TestEnv::writeFile(install + "/" + DownloadControl::FileName, text));
}

QString tst_clientfiles::runSampled(bool first, QList<QJsonObject> &samples, QStringList *log)
{
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        const QJsonObject now = readProgress(install);
        // An empty object means there is nothing to read yet. A sample equal to the one before is
        // dropped, so the list holds changes, not timer firings.
        if (!now.isEmpty() && (samples.isEmpty() || samples.last() != now))
            samples.append(now);
    });
    sampler.start(20);
    const QString status = runCycle(first, log);
    sampler.stop();
    // Added without comparing, so the list is never empty and its last entry is the state after
    // the cycle, even if the timer missed it.
    samples.append(readProgress(install));
    return status;
}

void tst_clientfiles::progressOfACycle_data()
{
    QTest::addColumn<bool>("sized");
    QTest::newRow("sizes given") << true;
    QTest::newRow("no sizes") << false;
}

// A cycle under a cap: bytesDone rises, never falls, and reaches bytesTotal; the files are
// counted; the release in flight, the rate and an estimate are shown while it runs.
void tst_clientfiles::progressOfACycle()
{
    QFETCH(bool, sized);
    // At 524288 bytes per second the 1291000 bytes of files need about two and a half seconds,
    // long enough for a sampler that fires every 20 ms to see the cycle midway.
    QVERIFY(TestEnv::writeFile(configFile(), "[download]\nmaxBytesPerSecond=524288\n"));
    startManager();
    manager->setRetryBackoff(1, 4);
    const Files files{{"a.bin", TestEnv::randomBytes(700000, seed)},
                      {"b.bin", TestEnv::randomBytes(500000, seed + 1)},
                      {"c.bin", TestEnv::randomBytes(90000, seed + 2)},
                      {"d/e.txt", TestEnv::randomBytes(1000, seed + 3)}};
    qint64 total = 0;
    for (const QByteArray &bytes : files)
        total += bytes.size();
    serve("1.0", 100, files, sized);

    QList<QJsonObject> samples;
    QCOMPARE(runSampled(true, samples), QString("success"));
    qint64 last = 0;
    // Checked after the loop, so that the test cannot pass without having seen a single sample
    // from the middle of the transfer.
    bool midway = false;
    bool estimated = false;
    for (const QJsonObject &sample : samples) {
        const qint64 done = sample.value("bytesDone").toVariant().toLongLong();
        // Equal values pass, since a new rate, state or time stamp alone also makes a new sample.
        QVERIFY2(done >= last, qPrintable(QString("%1 after %2").arg(done).arg(last)));
        last = done;
        QVERIFY(QDateTime::fromString(sample.value("updated").toString(), Qt::ISODateWithMs).isValid());
        // The checks further down apply while some but not all bytes are in; at either end the
        // release or the estimate may rightly be absent.
        if (sample.value("state") != "downloading" || done == 0 || done == total)
            continue;
        midway = true;
        QCOMPARE(sample.value("release").toObject(), (QJsonObject{{"softwareId", 1}, {"version", "1.0"}}));
        QCOMPARE(sample.value("filesTotal").toInt(), 4);
        // The first samples midway may come before a rate is known, so one sample with both a rate
        // and a numeric estimate is enough.
        if (sample.value("bytesPerSecond").toDouble() > 0 && sample.value("secondsLeft").isDouble())
            estimated = true;
        // Without sizes there is no total to derive a remaining time from. The key must still be
        // there and hold null: an absent one would read as undefined, for which isNull() is false.
        QVERIFY(!sized ? sample.value("secondsLeft").isNull() : true);
    }
    QVERIFY(midway);
    QVERIFY2(estimated == sized, qPrintable(QJsonDocument(QJsonArray::fromVariantList([&] {
                                                QVariantList all;
                                                for (const QJsonObject &sample : samples)
                                                    all << sample.toVariantMap();
                                                return all;
                                            }()))
                                                .toJson(QJsonDocument::Compact)));
    const QJsonObject end = samples.last();
    QCOMPARE(end.value("state").toString(), QString("idle"));
    QCOMPARE(end.value("bytesDone").toDouble(), double(total));
    if (sized)
        QCOMPARE(end.value("bytesTotal").toDouble(), double(total));
    else
        QVERIFY(end.value("bytesTotal").isNull());
    QCOMPARE(end.value("filesDone").toInt(), 4);
    QCOMPARE(end.value("filesTotal").toInt(), 4);
    // The files and their policy, nothing else.
    QVERIFY(end.value("bytesFetched").toDouble() >= double(total));
    // The margin of 4096 leaves room for the policy, yet a second full fetch of a.bin, b.bin or
    // c.bin, the smallest of them 90000 bytes, would go past it.
    QVERIFY(end.value("bytesFetched").toDouble() < double(total + 4096));
    // Each save is renamed over the file: nothing stays beside it for the client to list.
    QVERIFY(!QFileInfo::exists(install + "/" + ProgressFile::FileName + ".new"));
}

// With files taken from the installed release and made from a patch, bytesDone counts them as
// it counts fetched ones; bytesFetched counts only what the host sent.
void tst_clientfiles::progressCountsFilesMadeLocally()
{
    const Files first{{"a.bin", TestEnv::randomBytes(50000, seed)},
                      {"b.bin", TestEnv::randomBytes(40000, seed + 1)},
                      {"c.bin", TestEnv::randomBytes(60000, seed + 5)}};
    serve("1.0", 100, first);
    QCOMPARE(runCycle(true), QString("success"));

    Files second{{"a.bin", first["a.bin"]},                          // taken from 1.0
                 {"moved/b.bin", first["b.bin"]},                    // taken from 1.0
                 {"new.bin", TestEnv::randomBytes(3000, seed + 2)}}; // fetched
    serve("1.1", 200, second);
    // c.bin changes in one place and is made from a patch of the installed one.
    QByteArray changed = first["c.bin"];
    // Sixteen bytes from offset 1000 give way to as many others, so the size stays 60000 while the
    // digests change.
    changed.replace(1000, 16, QByteArray(16, 'x'));
    second.insert("c.bin", changed);
    // The policy set here has no patch entry yet and is replaced further down, once the patch's
    // size and digest are known. What lasts is the service answer and the file routes, the full
    // c.bin among them, so a cycle that ignored the patch could still succeed.
    serve("1.1", 200, second);
    QByteArray patchBytes;
    {
        QBuffer out(&patchBytes), from, to;
        from.setData(first["c.bin"]);
        to.setData(changed);
        QVERIFY(out.open(QIODevice::WriteOnly) && from.open(QIODevice::ReadOnly) && to.open(QIODevice::ReadOnly));
        MakePatch(from, first["c.bin"].size(), to, changed.size(), out, changed.size());
    }
    const QString patchPath = PatchDirName + QString("/c.zst");
    server->setRoute("/rel/1.1/" + patchPath.toUtf8(), Behaviour{}.body(patchBytes));
    const auto hex = [](const QByteArray &digest) { return QString::fromLatin1(digest); };
    QJsonArray list;
    for (auto file = second.cbegin(); file != second.cend(); ++file) {
        QJsonObject entry{{"path", file.key()},
                          {"md5", hex(TestEnv::md5Hex(file.value()))},
                          {"sha256", hex(TestEnv::sha256Hex(file.value()))},
                          {"size", file.value().size()}};
        if (file.key() == "c.bin") {
            const QByteArray &source = first["c.bin"];
            // The entry identifies the installed file to patch by size and digests; it gives
            // neither its path nor its release.
            entry.insert("patches",
                         QJsonArray{QJsonObject{{"source", QJsonObject{{"size", source.size()},
                                                                       {"md5", hex(TestEnv::md5Hex(source))},
                                                                       {"sha256", hex(TestEnv::sha256Hex(source))}}},
                                                {"path", patchPath},
                                                {"size", patchBytes.size()},
                                                {"sha256", hex(TestEnv::sha256Hex(patchBytes))}}});
        }
        list.append(entry);
    }
    server->setRoute("/rel/1.1/policy.json", Behaviour{}.body(QJsonDocument(QJsonObject{{"files", list}}).toJson()));

    QList<QJsonObject> samples;
    QStringList log;
    QCOMPARE(runSampled(false, samples, &log), QString("success"));
    QVERIFY(log.join('\n').contains("1 files (60000 bytes) made from patches"));
    const QJsonObject end = samples.last();
    // 50000 for a.bin, 40000 for moved/b.bin, 3000 for new.bin and the full 60000 for c.bin,
    // whatever the size of its patch.
    QCOMPARE(end.value("bytesDone").toDouble(), 153000.0);
    QCOMPARE(end.value("bytesTotal").toDouble(), 153000.0);
    QCOMPARE(end.value("filesDone").toInt(), 4);
    QCOMPARE(end.value("filesTotal").toInt(), 4);
    // new.bin, the patch and the policy.
    const double fetched = 3000.0 + patchBytes.size();
    QVERIFY(end.value("bytesFetched").toDouble() >= fetched);
    QVERIFY(end.value("bytesFetched").toDouble() < fetched + 4096);
}

// Paused mid-file: the transfer stops, no byte arrives and no request goes out while paused,
// nothing counts as a failure, and unpausing continues the file with Range where it stopped.
void tst_clientfiles::pauseMidFile()
{
    // At 131072 bytes per second the 600000 bytes of big.bin need more than four seconds, which
    // leaves time to write the pause while the file is incomplete.
    QVERIFY(TestEnv::writeFile(configFile(), "[download]\nmaxBytesPerSecond=131072\n"));
    startManager();
    manager->setRetryBackoff(1, 4);
    const QByteArray bytes = TestEnv::randomBytes(600000, seed);
    serve("1.0", 100, Files{{"big.bin", bytes}});
    const QString staged = StagedTarget::stagedPathFor(install, sandbox->layout.releaseFilePath(1, "1.0", "big.bin"));

    StdoutCapture out;
    // Inside the stdout capture, which takes the log over too.
    LogCapture log;
    manager->Start("main", 7, install, "prod");
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo(staged).size() > 100000; }, 20000));
    writeControl("[download]\npaused=true\n");
    QTRY_COMPARE(readProgress(install).value("state").toString(), QString("paused"));
    // The pause takes effect some time after the control file is written, so the size is read only
    // once the progress file says paused; read earlier, it could still grow.
    const qint64 held = QFileInfo(staged).size();
    // Both numbers are compared again over 1500 ms, in which a transfer at the capped rate would
    // bring about 196000 bytes. That wait has to time out, so qWaitFor giving false is the good
    // outcome.
    const int requests = server->requests().size();
    QVERIFY(held < bytes.size());
    // The staged file's size, the client's progress file and the offset stored in breakconfig.ini
    // have to agree on where the transfer stopped; otherwise the continued file would have a gap
    // or an overlap.
    QCOMPARE(readProgress(install).value("bytesDone").toDouble(), double(held));
    QCOMPARE(Releases::iniValue(install + "/breakconfig.ini", "down/startpos").toLongLong(), held);
    // Nothing moves while paused.
    QVERIFY(!QTest::qWaitFor([&] { return QFileInfo(staged).size() != held || server->requests().size() != requests; },
                             1500));

    writeControl("[download]\npaused=false\n");
    QTRY_COMPARE_WITH_TIMEOUT(Releases::status(), QString("success"), 20000);
    QCOMPARE(TestEnv::readFile(install + "/1/1.0/big.bin"), bytes);
    const QList<FakeHttpServer::Request> gets = server->requestsFor("/rel/1.0/big.bin");
    // One request from the start and one for the rest: had the transfer stopped at 120000 bytes,
    // the second would ask for "bytes=120000-".
    QCOMPARE(gets.size(), 2);
    QCOMPARE(gets.last().header("Range"), "bytes=" + QByteArray::number(held) + "-");
    QCOMPARE(probe->downloadRetryCount(), 0);
    QCOMPARE(log.count("download_break"), 0);
    QCOMPARE(log.count("download_error"), 0);
    QCOMPARE(log.count("downloads paused by the client"), 1);
    QCOMPARE(log.count("downloads resumed by the client"), 1);
    out.take();
}

// The test itself starts each row with a control file cap of 65536. The config column is what
// remains to apply once the control file no longer names a cap.
void tst_clientfiles::capChangedMidTransfer_data()
{
    QTest::addColumn<QByteArray>("config");  // config.ini's [download]
    QTest::addColumn<QByteArray>("changed"); // the control file's [download] once bytes arrive
    QTest::addColumn<qint64>("cap");         // the cap then
    QTest::addColumn<bool>("completes");     // soon, at that cap
    QTest::newRow("raised") << QByteArray() << QByteArray("maxBytesPerSecond=4194304") << qint64(4194304) << true;
    QTest::newRow("lifted") << QByteArray() << QByteArray("maxBytesPerSecond=0") << qint64(0) << true;
    // The new control file has no cap at all, which takes the override away and leaves
    // config.ini's 8388608 in force.
    QTest::newRow("override removed") << QByteArray("maxBytesPerSecond=8388608") << QByteArray("paused=false")
                                      << qint64(8388608) << true;
    // A cap of 10 is raised to 1024. At that rate the 1500000 bytes would need over 24 minutes, so
    // this row does not wait for the end.
    QTest::newRow("below the lowest") << QByteArray() << QByteArray("maxBytesPerSecond=10") << qint64(1024) << false;
}

// The cap changed through the control file while a file arrives: the new cap holds at once,
// and the transfer goes on in the same exchange.
void tst_clientfiles::capChangedMidTransfer()
{
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, changed);
    QFETCH(qint64, cap);
    QFETCH(bool, completes);
    QVERIFY(TestEnv::writeFile(configFile(), "[download]\n" + config + "\n"));
    // Written before the manager starts, so that the transfer begins under this cap. At 65536
    // bytes per second the 1500000 bytes need nearly 23 seconds, ample time to change it on the
    // way.
    writeControl("[download]\nmaxBytesPerSecond=65536\n");
    startManager();
    const QByteArray bytes = TestEnv::randomBytes(1500000, seed);
    serve("1.0", 100, Files{{"big.bin", bytes}});
    const QString staged = StagedTarget::stagedPathFor(install, sandbox->layout.releaseFilePath(1, "1.0", "big.bin"));

    StdoutCapture out;
    // Inside the stdout capture, which takes the log over too.
    LogCapture log;
    manager->Start("main", 7, install, "prod");
    QCOMPARE(probe->cap(), qint64(65536));
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo(staged).size() > 0; }, 20000));
    const QString said = cap > 0 ? QString("downloads capped at %1 bytes per second").arg(cap) : "downloads not capped";
    // Counted before the change, so that the same words logged earlier in the run are not taken
    // for the answer to it.
    const int saidBefore = log.count(said);
    writeControl("[download]\n" + changed + "\n");
    QTRY_COMPARE(probe->cap(), cap);
    if (completes) {
        QTRY_COMPARE_WITH_TIMEOUT(Releases::status(), QString("success"), 20000);
        QCOMPARE(TestEnv::readFile(install + "/1/1.0/big.bin"), bytes);
        // A cap applied by breaking off and resuming would show as a second request.
        QCOMPARE(server->requestsFor("/rel/1.0/big.bin").size(), 1);
    }
    QCOMPARE(log.count(said), saidBefore + 1);
    out.take();
}

void tst_clientfiles::controlFileRead_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("paused");
    // Here -1 stands for no override, so that config.ini decides, while 0 is the client's explicit
    // wish for no cap.
    QTest::addColumn<qint64>("cap");
    QTest::newRow("empty") << QByteArray() << false << qint64(-1);
    QTest::newRow("paused") << QByteArray("[download]\npaused=true\n") << true << qint64(-1);
    QTest::newRow("not paused, no cap") << QByteArray("[download]\npaused=false\nmaxBytesPerSecond=0\n") << false
                                        << qint64(0);
    QTest::newRow("spaces and case") << QByteArray("[download]\npaused = True \nmaxBytesPerSecond = 2048\n") << true
                                     << qint64(2048);
    QTest::newRow("another group") << QByteArray("[General]\npaused=true\n") << false << qint64(-1);
    QTest::newRow("Windows line ends") << QByteArray("[download]\r\npaused=true\r\n") << true << qint64(-1);
}

// What the client writes, by hand or with a default QSettings, means what it says.
void tst_clientfiles::controlFileRead()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, paused);
    QFETCH(qint64, cap);
    QString problem;
    const DownloadControl::Settings asked = DownloadControl::parse(text, problem);
    QCOMPARE(problem, QString());
    QCOMPARE(asked.paused, paused);
    QCOMPARE(asked.maxBytesPerSecond, cap);

    // The same through the file, as a client's QSettings saves it.
    QSettings settings(install + "/" + DownloadControl::FileName, QSettings::IniFormat);
    // QSettings saves the bool as the word true or false under a [download] heading, the form the
    // parsed rows use.
    settings.setValue("download/paused", paused);
    // Left out at -1, since a written -1 would be a negative cap, which badControlFile() expects
    // to be turned down.
    if (cap >= 0)
        settings.setValue("download/maxBytesPerSecond", cap);
    settings.sync();
    DownloadControl control;
    // No event loop runs between this call and the checks, so watch() has to read the file itself
    // and not wait for a change to be reported.
    control.watch(install);
    QCOMPARE(control.settings().paused, paused);
    QCOMPARE(control.settings().maxBytesPerSecond, cap);
}

void tst_clientfiles::badControlFile_data()
{
    QTest::addColumn<QByteArray>("text"); // "<dir>": a directory at the name; "<none>": removed
    QTest::newRow("paused neither") << QByteArray("[download]\npaused=maybe\n");
    QTest::newRow("negative cap") << QByteArray("[download]\nmaxBytesPerSecond=-1\n");
    QTest::newRow("cap with a unit") << QByteArray("[download]\nmaxBytesPerSecond=12kb\n");
    // The valid paused=true is dropped along with the bad cap: one bad value voids the whole file.
    QTest::newRow("one bad value of two") << QByteArray("[download]\npaused=true\nmaxBytesPerSecond=x\n");
    // The length is passed because the text holds a zero byte, at which the constructor would
    // otherwise stop.
    QTest::newRow("binary") << QByteArray("[download]\npaused=\x01\xff\xfe\x00true", 24);
    QTest::newRow("oversized") << QByteArray("[download]\npaused=true\n") + QByteArray(70000, '#');
    QTest::newRow("directory") << QByteArray("<dir>");
    QTest::newRow("removed") << QByteArray("<none>");
}

// A control file that is bad, or gone, means not paused and no override, said in one line
// however often it is looked at. A manager that was paused by it goes on.
void tst_clientfiles::badControlFile()
{
    QFETCH(QByteArray, text);
    // A good file comes first, with both settings away from their defaults, so that the fallback
    // shows in both.
    writeControl("[download]\npaused=true\nmaxBytesPerSecond=4096\n");
    DownloadControl control;
    control.watch(install);
    QVERIFY(control.settings().paused);
    // Attached after watch(), so the first reading is not among the counted changes.
    QSignalSpy changes(&control, &DownloadControl::changed);

    LogCapture log;
    const QString path = install + "/" + DownloadControl::FileName;
    if (text == "<dir>" || text == "<none>") {
        // The good file has to go in both cases, as mkdir() fails where a file already bears the
        // name.
        QVERIFY(QFile::remove(path));
        if (text == "<dir>")
            QVERIFY(QDir().mkdir(path));
    } else {
        writeControl(text);
    }
    // Three looks at the same bad state: the first changes the settings and logs, the other two
    // find nothing new, so the counts below stay at 1.
    for (int i = 0; i < 3; ++i)
        control.check();
    QCOMPARE(control.settings().paused, false);
    QCOMPARE(control.settings().maxBytesPerSecond, qint64(-1));
    QCOMPARE(changes.size(), 1);
    QCOMPARE(log.count(DownloadControl::FileName), 1);
    QCOMPARE(log.count("downloads are not paused, and config.ini's cap applies"), 1);
}

QTEST_MAIN(tst_clientfiles)
#include "tst_clientfiles.moc"
