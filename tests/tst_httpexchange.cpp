// One HTTP exchange for a file, against a host on 127.0.0.1: what it writes, where it leaves
// the file's offset, and how it ends (the body in, or the state and outcome of a failure)
// for the answers a host gives: the rest of the file, the whole file in spite of the range, a
// range that starts elsewhere, an error page, a cut connection, a body beyond the bound.

#include "download/finalcheck.h"
#include "download/httpexchange.h"
#include "fakehttpserver.h"
#include "testenv.h"

#include <QTemporaryDir>
#include <QtTest>

using B = FakeHttpServer::Behaviour;

class tst_httpexchange : public QObject
{
    Q_OBJECT

private slots:
    void exchange_data();
    void exchange();
};

namespace {

const QByteArray Payload = TestEnv::randomBytes(300000, 41);

QString networkError(QNetworkReply::NetworkError code)
{
    return ResumeState::NetworkError(int(code));
}

} // namespace

void tst_httpexchange::exchange_data()
{
    QTest::addColumn<B>("behaviour");
    QTest::addColumn<quint64>("offset"); // the file holds the payload's first bytes up to here
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("state"); // empty: the body came in whole
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("startedOver"); // progressed(0) came first

    const quint64 none = 0;
    const qint64 size = Payload.size();
    const QByteArray head = Payload.left(100000);
    const QByteArray page = "<html><body>not here</body></html>";
    QTest::newRow("the whole file") << B().body(Payload) << none << size << "" << 1 << Payload << false;
    QTest::newRow("the rest of the file") << B().body(Payload) << quint64(100000) << size << "" << 1 << Payload
                                          << false;
    QTest::newRow("range ignored: started over")
        << B().body(Payload).ignoreRange() << quint64(100000) << size << "" << 1 << Payload << true;
    QTest::newRow("a range that starts elsewhere")
        << B().body(Payload).wrongContentRange(7) << quint64(100000) << size
        << networkError(QNetworkReply::ProtocolFailure) << int(Attempt::Failed) << head << false;
    QTest::newRow("an error page is not written")
        << B().status(404).body(page) << none << size << networkError(QNetworkReply::ContentNotFoundError)
        << int(Attempt::Failed) << QByteArray() << false;
    QTest::newRow("a redirect is no file")
        << B().status(302).body(page).header("Location", "/elsewhere") << none << size
        << networkError(QNetworkReply::ProtocolFailure) << int(Attempt::Failed) << QByteArray() << false;
    QTest::newRow("cut off: what came is kept")
        << B().body(Payload).dropAfter(70000) << quint64(100000) << size
        << networkError(QNetworkReply::RemoteHostClosedError) << int(Attempt::Broken) << Payload.left(170000)
        << false;
    // What came before the block that crosses the bound is written; that block is not.
    QTest::newRow("beyond the bound") << B().body(Payload) << none << size - 1
                                      << networkError(QNetworkReply::ProtocolFailure) << int(Attempt::Failed)
                                      << QByteArray("<a part within the bound>") << false;
}

void tst_httpexchange::exchange()
{
    QFETCH(B, behaviour);
    QFETCH(quint64, offset);
    QFETCH(qint64, limit);
    QFETCH(QString, state);
    QFETCH(int, outcome);
    QFETCH(QByteArray, file);
    QFETCH(bool, startedOver);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/f.bin", behaviour);
    QTemporaryDir dir;
    QFile target(dir.filePath("f.bin"));
    QVERIFY(target.open(QIODevice::ReadWrite));
    QCOMPARE(target.write(Payload.left(int(offset))), qint64(offset));
    FinalCheck check;
    check.expect(FileIdentity{Payload.size(), QString::fromLatin1(TestEnv::md5Hex(Payload)), QString()});
    check.add(Payload.left(int(offset)));

    quint64 at = offset;
    HttpExchange exchange(target, at, check, nullptr);
    QList<quint64> progress;
    QString endState;
    int endOutcome = 0;
    bool ended = false;
    connect(&exchange, &HttpExchange::progressed, this, [&](quint64 where) { progress << where; });
    connect(&exchange, &HttpExchange::bodyComplete, this, [&] {
        ended = true;
        endOutcome = Attempt::Complete;
        exchange.stop();
    });
    connect(&exchange, &HttpExchange::ended, this, [&](const QString &why, Attempt::Outcome how) {
        ended = true;
        endState = why;
        endOutcome = how;
        exchange.stop();
    });
    QNetworkReply *reply = exchange.start(server.url("/f.bin").toString(), limit, target.fileName());
    QObject::connect(reply, &QNetworkReply::readyRead, &exchange, &HttpExchange::readAvailable);
    QObject::connect(reply, &QNetworkReply::finished, &exchange, &HttpExchange::finish);
    QObject::connect(reply, &QNetworkReply::errorOccurred, &exchange, &HttpExchange::breakWith);
    QCOMPARE(exchange.requestedOffset(), offset);
    QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);

    QCOMPARE(endState, state);
    QCOMPARE(endOutcome, outcome);
    QVERIFY(!exchange.inFlight());
    target.close();
    const QByteArray written = TestEnv::readFile(target.fileName());
    if (file.startsWith('<'))
        QVERIFY(Payload.startsWith(written) && written.size() <= limit);
    else
        QCOMPARE(written, file);
    // The offset counts the bytes in the file, and every offset reported was one of them.
    QCOMPARE(at, quint64(written.size()));
    QCOMPARE(!progress.isEmpty() && progress.first() == 0, startedOver);
    for (quint64 where : progress)
        QVERIFY(where <= at);
    if (state.isEmpty())
        QCOMPARE(check.mismatch(), QString());
}

QTEST_GUILESS_MAIN(tst_httpexchange)
#include "tst_httpexchange.moc"
