// Several files in flight at once: each file's outcome its own, releases recorded in the
// queue's order once all their files are in place, progress kept per file across a kill,
// and a host that takes one connection at a time.

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/stagedtarget.h"
#include "downloadcontrol.h"
#include "fakehttpserver.h"
#include "logcapture.h"
#include "managerfixture.h"
#include "progressfile.h"
#include "releasebuilder.h"
#include "stdoutcapture.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

using Behaviour = FakeHttpServer::Behaviour;
using namespace Releases;
using Files = QMap<QString, QByteArray>;

namespace {

QJsonObject readProgress(const QString &install)
{
    return QJsonDocument::fromJson(TestEnv::readFile(install + "/" + ProgressFile::FileName)).object();
}

// A file host that serves one connection at a time, as a host with a connection limit of one
// does: a connection that comes while another is served is answered 503 and closed. Every
// answer closes its connection. Files by path, with Range.
class OneAtATimeHost : public QObject
{
public:
    OneAtATimeHost()
    {
        connect(&listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                if (active) {
                    ++turnedAway;
                    socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                    continue;
                }
                active = socket;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
    }
    bool listen() { return listener.listen(QHostAddress::LocalHost); }
    QString url(const QString &path) const
    {
        return QString("http://127.0.0.1:%1%2").arg(listener.serverPort()).arg(path);
    }

    static constexpr int AnswerMs = 100;
    QHash<QByteArray, QByteArray> files;
    int turnedAway = 0;
    int served = 0;

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = pending[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> lines = buffer.left(buffer.indexOf("\r\n\r\n")).split('\n');
        pending.remove(socket);
        const QByteArray path = lines.value(0).split(' ').value(1);
        qint64 from = 0;
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("range: bytes="))
                from = line.mid(13).split('-').value(0).trimmed().toLongLong();
        }
        QByteArray answer;
        if (!files.contains(path)) {
            answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            const QByteArray &bytes = files.value(path);
            const QByteArray body = bytes.mid(int(from));
            answer = from > 0 ? QByteArray("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ")
                                    + QByteArray::number(from) + '-' + QByteArray::number(bytes.size() - 1) + '/'
                                    + QByteArray::number(bytes.size()) + "\r\n"
                              : QByteArray("HTTP/1.1 200 OK\r\n");
            answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            ++served;
        }
        // The next connection is taken once this one is gone.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (active == socket)
                active = nullptr;
        });
        // Each answer takes a while, as on a slow host, and the others are turned away meanwhile.
        QTimer::singleShot(AnswerMs, socket, [socket, answer] {
            socket->write(answer);
            socket->disconnectFromHost();
        });
    }

    QTcpServer listener;
    QPointer<QTcpSocket> active;
    QHash<QTcpSocket *, QByteArray> pending;
};

} // namespace

class tst_inflight : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void setting_data();
    void setting();
    void outcomes_data();
    void outcomes();
    void lowCapFewerFiles();
    void pauseStopsEveryFile();
    void killWithFilesHalfReceived();
    void hostOfOneConnection();

private:
    // Release 1.0 of item `softwareId`, its policy listing `files` with MD5 and size, below
    // `base` of the fake host; `id` is the service's id of it.
    QJsonObject serve(int softwareId, int id, const Files &files, const QString &policyUrl = QString());
    void offer(const QJsonArray &softwares);
    QString stagedPath(int softwareId, const QString &file) const
    {
        return install + QString("/%1/").arg(softwareId) + StagedTarget::StagingDirName + "/1.0/" + file;
    }
    QString finalPath(int softwareId, const QString &file) const
    {
        return install + QString("/%1/1.0/").arg(softwareId) + file;
    }
    QString configFile() const { return QCoreApplication::applicationDirPath() + "/config.ini"; }

    quint32 seed = 0;
};

void tst_inflight::init()
{
    QVERIFY(TestEnv::writeFile(configFile(), "[download]\nfilesInFlight=4\n"));
    setUpManager();
    server->setRoute("/cb", Behaviour{}.body("{\"code\": 0}"));
    ConfigManager::SetUrl(server->url("/svc").toString());
    manager->setRetryBackoff(1, 4);
    seed = TestEnv::seed("INFLIGHT_SEED", 36);
    qInfo("INFLIGHT_SEED=%u", seed);
    manager->setRandomSeed(seed);
}

void tst_inflight::cleanup()
{
    tearDownManager();
    QFile::remove(configFile());
}

QJsonObject tst_inflight::serve(int softwareId, int id, const Files &files, const QString &policyUrl)
{
    const QString base = QString("/rel/%1/").arg(softwareId);
    server->servePolicy(base, files);
    return QJsonObject{{"softwareId", softwareId},
                       {"version", "1.0"},
                       {"versionType", ""},
                       {"id", id},
                       {"softwareTag", "tag"},
                       {"policyUrl", policyUrl.isEmpty() ? server->url(base + "policy.json").toString() : policyUrl}};
}

void tst_inflight::offer(const QJsonArray &softwares)
{
    const QJsonObject data{{"url", server->url("/svc").toString()},
                           {"callbackUrl", server->url("/cb").toString()},
                           {"productId", 7},
                           {"softwares", softwares}};
    server->setRoute("/svc", Behaviour{}.body(QJsonDocument(QJsonObject{{"data", data}}).toJson()));
}

void tst_inflight::setting_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("files");
    QTest::newRow("absent") << QByteArray() << 1;
    QTest::newRow("one") << QByteArray("[download]\nfilesInFlight=1\n") << 1;
    QTest::newRow("eight") << QByteArray("[download]\nfilesInFlight=8\n") << 8;
    QTest::newRow("sixteen") << QByteArray("[download]\nfilesInFlight=16\n") << 16;
    QTest::newRow("above sixteen") << QByteArray("[download]\nfilesInFlight=17\n") << 1;
    QTest::newRow("zero") << QByteArray("[download]\nfilesInFlight=0\n") << 1;
    QTest::newRow("no number") << QByteArray("[download]\nfilesInFlight=4x\n") << 1;
}

// Start reads the setting from config.ini; anything but 1 to 16 means one file at a time.
void tst_inflight::setting()
{
    QFETCH(QByteArray, config);
    QFETCH(int, files);
    QFile::remove(configFile());
    if (!config.isEmpty())
        QVERIFY(TestEnv::writeFile(configFile(), config));
    offer(QJsonArray{});
    manager->Start("main", 7, install, "prod");
    QCOMPARE(probe->filesInFlight(), files);
}

void tst_inflight::outcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("firstFiles"); // files of the first release
    QTest::newRow("none") << "none" << 6;
    QTest::newRow("one file fails its digest") << "digest" << 6;
    QTest::newRow("one file drips below the minimum rate") << "drip" << 6;
    QTest::newRow("one file's host answers 503") << "503" << 6;
    QTest::newRow("the last file finishes first") << "lastFirst" << 4;
}

// With four files in flight, one file's trouble is its own: the others arrive meanwhile, the
// file itself arrives whole in the end, and each release is recorded and reported in the
// queue's order, only once every one of its files is at its name.
void tst_inflight::outcomes()
{
    QFETCH(QString, fault);
    QFETCH(int, firstFiles);

    Files first;
    Files second;
    for (int i = 0; i < firstFiles; ++i)
        first.insert(QString("f%1").arg(i), TestEnv::randomBytes(150000 + i, seed + quint32(i)));
    for (int i = 0; i < 3; ++i)
        second.insert(QString("g%1").arg(i), TestEnv::randomBytes(90000 + i, seed + 100 + quint32(i)));
    offer(QJsonArray{serve(1, 100, first), serve(2, 200, second)});

    const QByteArray troubled = "/rel/1/f2";
    int expectedRequests = 1;
    if (fault == "digest") {
        server->pushOnce(troubled, Behaviour{}.body(first.value("f2")).corrupt());
        expectedRequests = 2;
    } else if (fault == "drip") {
        // 10 KB/s against 64 KiB in every 400 ms; the file waits a second before it goes on.
        probe->setMinimumRate(64 * 1024, 400);
        manager->setRetryBackoff(1000, 1000);
        server->pushOnce(troubled, Behaviour{}.body(first.value("f2")).drip(1024, 100));
        // The others come at 400 KB/s, so that some are still on their way when it breaks.
        for (auto file = first.cbegin(); file != first.cend(); ++file) {
            if (file.key() != "f2")
                server->setRoute(("/rel/1/" + file.key()).toUtf8(), Behaviour{}.body(file.value()).drip(40000, 100));
        }
        expectedRequests = 2;
    } else if (fault == "503") {
        server->pushOnce(troubled, Behaviour{}.status(503).body("busy"));
        server->pushOnce(troubled, Behaviour{}.status(503).body("busy"));
        expectedRequests = 3;
    } else if (fault == "lastFirst") {
        for (int i = 0; i < firstFiles - 1; ++i) {
            const QString name = QString("f%1").arg(i);
            server->setRoute(("/rel/1/" + name).toUtf8(), Behaviour{}.body(first.value(name)).drip(15000, 30));
        }
    }

    // When each file took its name, and what stood at the release's names when it was synced
    // for its record.
    QHash<QString, qint64> arrived;
    QElapsedTimer clock;
    clock.start();
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        for (const QString &name : first.keys()) {
            if (!arrived.contains(name) && QFileInfo::exists(finalPath(1, name)))
                arrived.insert(name, clock.elapsed());
        }
    });
    watch.start(2);
    QList<qint64> troubledAsked;
    connect(server.get(), &FakeHttpServer::requestReceived, this, [&](const FakeHttpServer::Request &request) {
        if (request.path == troubled)
            troubledAsked << clock.elapsed();
    });
    QStringList synced;
    QStringList incomplete;
    probe->watchReleaseSync([&](const QStringList &dirs) {
        const bool firstRelease = dirs.value(0) == "1";
        synced << (firstRelease ? "1" : "2");
        const Files &files = firstRelease ? first : second;
        for (auto file = files.cbegin(); file != files.cend(); ++file) {
            if (TestEnv::readFile(finalPath(firstRelease ? 1 : 2, file.key())) != file.value())
                incomplete << file.key();
        }
    });

    QCOMPARE(runCycle(true), QString("success"));
    watch.stop();
    QCOMPARE(synced, QStringList({"1", "2"}));
    QCOMPARE(incomplete, QStringList());
    QCOMPARE(
        recordKeys(QJsonDocument::fromJson(Releases::setting("versionManager/version").toString().toUtf8()).object()),
        QStringList({"1/1.0", "2/1.0"}));
    QList<QByteArray> reports;
    for (const FakeHttpServer::Request &request : server->requestsFor("/cb"))
        reports << request.body;
    QCOMPARE(reports, QList<QByteArray>({reportBody(100), reportBody(200)}));
    for (auto file = first.cbegin(); file != first.cend(); ++file)
        QCOMPARE(TestEnv::readFile(finalPath(1, file.key())), file.value());
    for (auto file = second.cbegin(); file != second.cend(); ++file)
        QCOMPARE(TestEnv::readFile(finalPath(2, file.key())), file.value());

    const QList<FakeHttpServer::Request> troubledRequests = server->requestsFor(troubled);
    QCOMPARE(troubledRequests.size(), expectedRequests);
    for (auto file = first.cbegin(); file != first.cend(); ++file) {
        if (file.key() != "f2")
            QCOMPARE(server->requestsFor(("/rel/1/" + file.key()).toUtf8()).size(), 1);
    }
    if (fault == "digest" || fault == "503") {
        // Started over: no byte of a failed answer is kept.
        QCOMPARE(troubledRequests.last().header("Range"), QByteArray("bytes=0-"));
    }
    if (fault == "drip") {
        // The file went on from what it held, and the others did not wait for it: all of them
        // were at their names before it was asked for again, a second after its break.
        QVERIFY(troubledRequests.last().header("Range") != QByteArray("bytes=0-"));
        QCOMPARE(troubledAsked.size(), 2);
        for (auto file = first.cbegin(); file != first.cend(); ++file) {
            if (file.key() != "f2")
                QVERIFY2(arrived.value(file.key(), -1) >= 0 && arrived.value(file.key()) < troubledAsked.last(),
                         qPrintable(file.key() + " waited for the dripping file"));
        }
    }
    if (fault == "lastFirst") {
        const QString last = QString("f%1").arg(firstFiles - 1);
        for (int i = 0; i < firstFiles - 1; ++i)
            QVERIFY(arrived.value(last) < arrived.value(QString("f%1").arg(i)));
    }
}

// Under a cap of 2 KiB/s, eight files asked for are two in flight: each keeps 1 KiB/s, well
// above the minimum rate, as one file under the lowest cap does.
void tst_inflight::lowCapFewerFiles()
{
    QVERIFY(TestEnv::writeFile(configFile(), "[download]\nfilesInFlight=8\nmaxBytesPerSecond=2048\n"));
    Files files;
    for (int i = 0; i < 4; ++i)
        files.insert(QString("f%1").arg(i), TestEnv::randomBytes(1500, seed + quint32(i)));
    offer(QJsonArray{serve(1, 100, files)});
    // Each file takes a quarter of a second, so that the files in flight overlap.
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        server->setRoute(("/rel/1/" + file.key()).toUtf8(), Behaviour{}.body(file.value()).drip(300, 50));
    int most = 0;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        const QDir staging(install + "/1/" + StagedTarget::StagingDirName + "/1.0");
        most = qMax(most, int(staging.entryList(QDir::Files).size()));
    });
    watch.start(5);
    QCOMPARE(runCycle(true), QString("success"));
    watch.stop();
    QCOMPARE(most, 2);
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        QCOMPARE(TestEnv::readFile(finalPath(1, file.key())), file.value());
}

// The client's pause stops all four files at once and starts none; each goes on with Range
// from what it holds once the client unpauses, and the pause costs no file an attempt.
void tst_inflight::pauseStopsEveryFile()
{
    Files files;
    for (int i = 0; i < 5; ++i)
        files.insert(QString("f%1").arg(i), TestEnv::randomBytes(300000, seed + quint32(i)));
    offer(QJsonArray{serve(1, 100, files)});
    // Each file comes at 400 KB/s, so that all four are on their way when the client pauses.
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        server->setRoute(("/rel/1/" + file.key()).toUtf8(), Behaviour{}.body(file.value()).drip(20000, 50));
    const auto stagedSizes = [&] {
        QHash<QString, qint64> sizes;
        for (const QString &name : files.keys())
            sizes.insert(name, QFileInfo(stagedPath(1, name)).size());
        return sizes;
    };

    StdoutCapture out;
    // Inside the stdout capture, which takes the log over too.
    LogCapture log;
    manager->Start("main", 7, install, "prod");
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QHash<QString, qint64> sizes = stagedSizes();
            for (int i = 0; i < 4; ++i) {
                if (sizes.value(QString("f%1").arg(i)) < 20000)
                    return false;
            }
            return true;
        },
        20000));
    QVERIFY(TestEnv::writeFile(install + "/" + DownloadControl::FileName, "[download]\npaused=true\n"));
    QTRY_COMPARE(readProgress(install).value("state").toString(), QString("paused"));
    const QHash<QString, qint64> held = stagedSizes();
    const int requests = server->requests().size();
    const QString recorded = iniValue(install + "/breakconfig.ini", "down/fileName").toString();
    QCOMPARE(iniValue(install + "/breakconfig.ini", "down/startpos").toLongLong(), held.value(recorded));
    QCOMPARE(held.value("f4"), 0);
    // Nothing moves while paused.
    QVERIFY(!QTest::qWaitFor([&] { return stagedSizes() != held || server->requests().size() != requests; }, 1000));

    QVERIFY(TestEnv::writeFile(install + "/" + DownloadControl::FileName, "[download]\npaused=false\n"));
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("success"), 20000);
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        QCOMPARE(TestEnv::readFile(finalPath(1, file.key())), file.value());
        const qint64 from = held.value(file.key());
        if (from > 0 && from < file.value().size()) {
            QCOMPARE(server->requestsFor(("/rel/1/" + file.key()).toUtf8()).last().header("Range"),
                     "bytes=" + QByteArray::number(from) + "-");
        }
    }
    QCOMPARE(log.count("download_break"), 0);
    QCOMPARE(log.count("download_error"), 0);
    out.take();
}

// Killed with four files half received, the next run asks for the rest of each with Range.
// The resume record names the earliest started of them.
void tst_inflight::killWithFilesHalfReceived()
{
    Files files;
    for (int i = 0; i < 4; ++i)
        files.insert(QString("f%1").arg(i), TestEnv::randomBytes(400000, seed + quint32(i)));
    // A small file ahead of them arrives at once: the record passes from it to f0.
    Files listed = files;
    listed.insert("a.txt", "first");
    offer(QJsonArray{serve(1, 100, listed)});
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        server->pushOnce(("/rel/1/" + file.key()).toUtf8(), Behaviour{}.body(file.value()).stallAfter(200000));

    {
        StdoutCapture capture;
        manager->Start("main", 7, install, "prod");
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QString &name : files.keys()) {
                    if (QFileInfo(stagedPath(1, name)).size() != 200000)
                        return false;
                }
                return true;
            }(),
            20000);
        // Gone without a word, as a killed process goes: nothing runs on in the old manager.
        stopManager();
        capture.take();
    }
    server->closeAll();
    server->clearRequests();
    // The resume record names the earliest started file in flight, as far as it got.
    QCOMPARE(iniValue(install + "/breakconfig.ini", "down/fileName").toString(), QString("f0"));
    QCOMPARE(iniValue(install + "/breakconfig.ini", "down/startpos").toLongLong(), 200000);

    startManager();
    QCOMPARE(runCycle(true), QString("success"));
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        const QList<FakeHttpServer::Request> requests = server->requestsFor(("/rel/1/" + file.key()).toUtf8());
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().header("Range"), QByteArray("bytes=200000-"));
        QCOMPARE(TestEnv::readFile(finalPath(1, file.key())), file.value());
    }
    QCOMPARE(TestEnv::readFile(finalPath(1, "a.txt")), QByteArray("first"));
}

// A host that serves one connection at a time turns the others away; every file still
// arrives, and the cycle ends in success.
void tst_inflight::hostOfOneConnection()
{
    OneAtATimeHost host;
    QVERIFY(host.listen());
    Files files;
    QJsonArray list;
    for (int i = 0; i < 8; ++i) {
        const QString name = QString("f%1").arg(i);
        const QByteArray bytes = TestEnv::randomBytes(64 * 1024, seed + quint32(i));
        files.insert(name, bytes);
        host.files.insert(("/rel/" + name).toUtf8(), bytes);
        list.append(
            QJsonObject{{"path", name}, {"md5", QString::fromLatin1(TestEnv::md5Hex(bytes))}, {"size", bytes.size()}});
    }
    host.files.insert("/rel/policy.json", QJsonDocument(QJsonObject{{"files", list}}).toJson());
    offer(QJsonArray{QJsonObject{{"softwareId", 1},
                                 {"version", "1.0"},
                                 {"versionType", ""},
                                 {"id", 100},
                                 {"softwareTag", "tag"},
                                 {"policyUrl", host.url("/rel/policy.json")}}});
    manager->setRetryBackoff(20, 200);

    QCOMPARE(runCycle(true), QString("success"));
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        QCOMPARE(TestEnv::readFile(finalPath(1, file.key())), file.value());
    qInfo("%d answers, %d connections turned away", host.served, host.turnedAway);
}

QTEST_GUILESS_MAIN(tst_inflight)
#include "tst_inflight.moc"
