// The download tests trust this server to produce exactly the faults they ask for, so its
// answers are checked here through the same client stack the agent uses.

#include "fakehttpserver.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

// Collects everything a reply delivers, including what arrives before an error ends it.
struct Fetch
{
    // Owned here, though the manager is also the reply's QObject parent. The tests declare the
    // manager before their fetches, so the reply is deleted first and drops out of the manager's
    // children. With the order reversed it would be deleted twice.
    std::unique_ptr<QNetworkReply> reply;
    QByteArray data;
    // Set only after the last bytes are in data, so a test that waits for this flag can compare
    // data straight away.
    bool finished = false;
};

// Returns at once with the request merely started. Bytes arrive while the caller runs the event
// loop, which the QTRY macros do. The Fetch lives on the heap because the slots keep its raw
// address, and that address stays the same when the unique_ptr is handed to the caller.
std::unique_ptr<Fetch> startGet(QNetworkAccessManager &nam, const QUrl &url,
                                const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    QNetworkRequest request(url);
    for (const auto &h : headers)
        request.setRawHeader(h.first, h.second);
    auto fetch = std::make_unique<Fetch>();
    fetch->reply.reset(nam.get(request));
    Fetch *f = fetch.get();
    // The reply is its own context object, so both connections go away with it and neither slot
    // can run on a Fetch whose reply has been deleted.
    QObject::connect(f->reply.get(), &QNetworkReply::readyRead, f->reply.get(),
                     [f] { f->data += f->reply->readAll(); });
    QObject::connect(f->reply.get(), &QNetworkReply::finished, f->reply.get(), [f] {
        if (f->reply->isOpen()) // abort() closes the reply before it finishes
            f->data += f->reply->readAll();
        f->finished = true;
    });
    return fetch;
}

// Gives 0 while no status line has arrived, because an invalid QVariant converts to 0.
int statusOf(const Fetch &f)
{
    return f.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

// Qt Test runs each private slot as a test, except answers_data(), which supplies the rows for
// answers(). Each test builds its own server and manager, so routes, recorded requests and
// connection counts start fresh.
class tst_fakehttpserver : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void recordsRequestsOnOneKeptAliveConnection();
    void pipelinedAndSplitRequests();
    void oneShotBehavioursComeFirstInOrder();
    void stallKeepsConnectionOpenUntilCloseAll();
    void heldRequestGetsNoAnswer();
    void largePayloadArrivesWhole();
    void endlessBodyKeepsComingUntilTheClientGoes();
    void trickledBodyComesAtItsPace();
};

// Each row pairs one behaviour and an optional Range header with what the client must see. Columns
// are fetched by name and type in answers(), so the values of a row must keep the order and exact
// types declared here.
void tst_fakehttpserver::answers_data()
{
    QTest::addColumn<FakeHttpServer::Behaviour>("behaviour");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<qint64>("contentLength"); // announced, also when the body is cut short
    QTest::addColumn<int>("error");

    using B = FakeHttpServer::Behaviour;
    const QByteArray payload = TestEnv::randomBytes(100, 7);
    QByteArray flipped = payload;
    // XOR with 0xFF inverts every bit, so the byte differs from the original whatever its value
    // was.
    flipped[0] = char(flipped.at(0) ^ 0xFF);
    // In a ranged answer the damage hits the first byte sent, which is payload byte 40 here, and
    // not byte 0 of the whole payload.
    QByteArray flippedTail = payload.mid(40);
    flippedTail[0] = char(flippedTail.at(0) ^ 0xFF);
    const int ok = QNetworkReply::NoError;
    const int closed = QNetworkReply::RemoteHostClosedError;

    QTest::newRow("plain 200") << B{}.body(payload) << QByteArray() << 200 << payload << QByteArray() << qint64(100) << ok;
    // Both ends of a content range are inclusive: 40 to 99 is 99 - 40 + 1 = 60 bytes.
    QTest::newRow("range 206") << B{}.body(payload) << QByteArray("bytes=40-") << 206 << payload.mid(40)
                               << QByteArray("bytes 40-99/100") << qint64(60) << ok;
    QTest::newRow("range from 0") << B{}.body(payload) << QByteArray("bytes=0-") << 206 << payload
                                  << QByteArray("bytes 0-99/100") << qint64(100) << ok;
    QTest::newRow("range last byte") << B{}.body(payload) << QByteArray("bytes=99-") << 206 << payload.mid(99)
                                     << QByteArray("bytes 99-99/100") << qint64(1) << ok;
    // Offset 99 is the last valid start, so 100 is the first one refused. QNetworkReply has no
    // error code of its own for 416 and reports UnknownContentError.
    QTest::newRow("range past end 416") << B{}.body(payload) << QByteArray("bytes=100-") << 416 << QByteArray()
                                        << QByteArray("bytes */100") << qint64(0) << int(QNetworkReply::UnknownContentError);
    QTest::newRow("range ignored") << B{}.body(payload).ignoreRange() << QByteArray("bytes=40-") << 200 << payload
                                   << QByteArray() << qint64(100) << ok;
    QTest::newRow("404 with body") << B{}.status(404).body("<html>gone</html>") << QByteArray() << 404
                                   << QByteArray("<html>gone</html>") << QByteArray()
                                   << qint64(17) << int(QNetworkReply::ContentNotFoundError);
    // A range applies only to a successful answer: the whole 4-byte body comes back with no
    // Content-Range, although bytes=2- was asked for.
    QTest::newRow("error status ignores range") << B{}.status(500).body("oops") << QByteArray("bytes=2-") << 500
                                                << QByteArray("oops") << QByteArray()
                                                << qint64(4) << int(QNetworkReply::InternalServerError);
    // The headers promise 100 bytes and the connection closes after 30. The client keeps the 200
    // status and the 30 bytes, and reports the close as an error because the promised length was
    // not reached.
    QTest::newRow("drop after 30") << B{}.body(payload).dropAfter(30) << QByteArray() << 200 << payload.left(30)
                                   << QByteArray() << qint64(100) << closed;
    QTest::newRow("drop after 0") << B{}.body(payload).dropAfter(0) << QByteArray() << 200 << QByteArray()
                                  << QByteArray() << qint64(100) << closed;
    // The drop counts body bytes sent, not payload offsets, so 5 means payload bytes 40 to 44.
    QTest::newRow("drop inside range") << B{}.body(payload).dropAfter(5) << QByteArray("bytes=40-") << 206
                                       << payload.mid(40, 5) << QByteArray("bytes 40-99/100") << qint64(60) << closed;
    // Length and status are right and no error is raised, so only comparing the content reveals
    // the damage.
    QTest::newRow("corrupt") << B{}.body(payload).corrupt() << QByteArray() << 200 << flipped << QByteArray() << qint64(100) << ok;
    QTest::newRow("corrupt ranged") << B{}.body(payload).corrupt() << QByteArray("bytes=40-") << 206 << flippedTail
                                    << QByteArray("bytes 40-99/100") << qint64(60) << ok;
    // The shift moves only the announced start, 40 - 40 = 0. The end stays 99 and the body is
    // still the 60 bytes from offset 40, so header and body disagree.
    QTest::newRow("wrong content range") << B{}.body(payload).wrongContentRange(-40) << QByteArray("bytes=40-")
                                         << 206 << payload.mid(40) << QByteArray("bytes 0-99/100") << qint64(60) << ok;
}

void tst_fakehttpserver::answers()
{
    QFETCH(FakeHttpServer::Behaviour, behaviour);
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, contentLength);
    QFETCH(int, error);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/file.bin", behaviour);

    QNetworkAccessManager nam;
    QList<QPair<QByteArray, QByteArray>> headers;
    // An empty range column means no Range header at all, not an empty one.
    if (!range.isEmpty())
        headers.append({"Range", range});
    auto fetch = startGet(nam, server.url("/file.bin"), headers);
    QTRY_VERIFY(fetch->finished);

    QCOMPARE(int(fetch->reply->error()), error);
    QCOMPARE(statusOf(*fetch), status);
    QCOMPARE(fetch->data, body);
    QCOMPARE(fetch->reply->rawHeader("Content-Range"), contentRange);
    QCOMPARE(fetch->reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), contentLength);
    // Exactly one request also shows that the client did not quietly retry after a dropped
    // connection.
    QCOMPARE(server.requests().size(), 1);
}

void tst_fakehttpserver::recordsRequestsOnOneKeptAliveConnection()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/api/check", FakeHttpServer::Behaviour{}.body("{}"));
    // Must exist before the first request, as a spy records only signals emitted after its
    // creation.
    QSignalSpy received(&server, &FakeHttpServer::requestReceived);

    QNetworkAccessManager nam;
    QNetworkRequest post(server.url("/api/check?product=a%20b&v=2"));
    post.setRawHeader("X-Agent-Token", "abc123");
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // Sent without startGet(), which only does GET. Nothing drains this reply as it arrives, so
    // readAll() below returns the whole body.
    std::unique_ptr<QNetworkReply> first(nam.post(post, QByteArray("{\"x\":1}")));
    QTRY_VERIFY(first->isFinished());
    QCOMPARE(first->error(), QNetworkReply::NoError);
    QCOMPARE(first->readAll(), QByteArray("{}"));

    // A second request on the same manager must reuse the connection, so the body framing
    // of the first one has to be right.
    auto second = startGet(nam, server.url("/missing"));
    QTRY_VERIFY(second->finished);
    QCOMPARE(statusOf(*second), 404);
    // A path without a route is answered with a 404 that carries a body of its own.
    QVERIFY(!second->data.isEmpty());

    QCOMPARE(received.count(), 2);
    QCOMPARE(server.connectionsAccepted(), 1);

    // A local copy, which keeps the reference r below valid.
    const auto requests = server.requests();
    QCOMPARE(requests.size(), 2);
    const FakeHttpServer::Request &r = requests.at(0);
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QByteArray("/api/check"));
    // The query stays percent-encoded, as sent, and excludes the question mark. Only target holds
    // path and query together.
    QCOMPARE(r.query, QByteArray("product=a%20b&v=2"));
    QCOMPARE(r.target, QByteArray("/api/check?product=a%20b&v=2"));
    QCOMPARE(r.body, QByteArray("{\"x\":1}"));
    // Header lookup ignores case: sent as X-Agent-Token, found as x-agent-token. A header that was
    // not sent gives an empty value.
    QCOMPARE(r.header("x-agent-token"), QByteArray("abc123"));
    QCOMPARE(r.header("CONTENT-TYPE"), QByteArray("application/json"));
    QCOMPARE(r.header("X-Not-Sent"), QByteArray());
    QCOMPARE(received.at(0).at(0).value<FakeHttpServer::Request>().path, QByteArray("/api/check"));

    QCOMPARE(requests.at(1).method, QByteArray("GET"));
    QCOMPARE(requests.at(1).query, QByteArray());
    QCOMPARE(server.requestsFor("/missing").size(), 1);
    // Matched on the path alone, so the request that carried a query string is found too.
    QCOMPARE(server.requestsFor("/api/check").size(), 1);
}

// Uses a raw socket because the test has to decide which bytes go out together and where a request
// is cut in two.
void tst_fakehttpserver::pipelinedAndSplitRequests()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/a", FakeHttpServer::Behaviour{}.body("AAA"));
    server.setRoute("/b", FakeHttpServer::Behaviour{}.body("BB"));

    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(client.waitForConnected(5000));

    // Two requests back to back plus the head of a third, whose body follows later.
    client.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                 "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                 "POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nxy");
    // The third request announces 4 body bytes but only "xy" has come, so it must be neither
    // answered nor recorded yet.
    QTRY_COMPARE(received.count("HTTP/1.1 200 OK"), 2);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().at(1).body, QByteArray("hello"));
    // Nothing may follow the second body, which rules out an early answer to the unfinished
    // request.
    QVERIFY(received.endsWith("\r\n\r\nBB"));
    QVERIFY(received.indexOf("AAA") < received.indexOf("BB"));

    // Completes the body: 2 bytes held from the first write plus these 2 make the announced 4.
    client.write("zw");
    QTRY_COMPARE(server.requests().size(), 3);
    QCOMPARE(server.requests().at(2).body, QByteArray("xyzw"));
    QTRY_COMPARE(received.count("HTTP/1.1 200 OK"), 3);
    QCOMPARE(server.connectionsAccepted(), 1);
}

void tst_fakehttpserver::oneShotBehavioursComeFirstInOrder()
{
    using B = FakeHttpServer::Behaviour;
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/v", B{}.body("standing"));
    server.pushOnce("/v", B{}.status(503).body("first"));
    server.pushOnce("/v", B{}.body("second"));

    QNetworkAccessManager nam;
    // The standing route appears twice to show that it is not used up the way the pushed
    // behaviours are.
    const QList<QPair<int, QByteArray>> expected = {
        {503, "first"}, {200, "second"}, {200, "standing"}, {200, "standing"}};
    for (const auto &e : expected) {
        auto fetch = startGet(nam, server.url("/v"));
        // Waiting for each answer before the next request makes the order in which behaviours are
        // consumed visible.
        QTRY_VERIFY(fetch->finished);
        QCOMPARE(statusOf(*fetch), e.first);
        QCOMPARE(fetch->data, e.second);
    }

    // This path has a pushed behaviour but no standing route, so the 404 below shows that
    // clearRoutes() empties the pushed ones as well.
    server.pushOnce("/w", B{}.body("once only"));
    server.clearRoutes();
    auto gone = startGet(nam, server.url("/v"));
    QTRY_VERIFY(gone->finished);
    QCOMPARE(statusOf(*gone), 404);
    auto goneOnce = startGet(nam, server.url("/w"));
    QTRY_VERIFY(goneOnce->finished);
    QCOMPARE(statusOf(*goneOnce), 404);
}

void tst_fakehttpserver::stallKeepsConnectionOpenUntilCloseAll()
{
    using B = FakeHttpServer::Behaviour;
    FakeHttpServer server;
    QVERIFY(server.listen());
    const QByteArray payload = TestEnv::randomBytes(1000, 3);
    server.setRoute("/slow", B{}.body(payload).stallAfter(10));
    server.setRoute("/quick", B{}.body("q"));

    QNetworkAccessManager nam;
    auto stalled = startGet(nam, server.url("/slow"));
    // The server announces the full length but sends 10 of the 1000 bytes, so the reply has data
    // without being finished.
    QTRY_COMPARE(stalled->data.size(), 10);

    // Another exchange completing proves the server kept serving while the stalled one stayed open.
    auto other = startGet(nam, server.url("/quick"));
    QTRY_VERIFY(other->finished);
    QCOMPARE(other->data, QByteArray("q"));
    QVERIFY(!stalled->finished);
    // One is the stalled connection, the other is the kept-alive one that served /quick.
    QCOMPARE(server.openConnections(), 2);

    server.closeAll();
    QTRY_VERIFY(stalled->finished);
    QCOMPARE(stalled->reply->error(), QNetworkReply::RemoteHostClosedError);
    QCOMPARE(stalled->data, payload.left(10));

    // A client giving up on a stalled answer must free the server side too.
    auto again = startGet(nam, server.url("/slow"));
    QTRY_COMPARE(again->data.size(), 10);
    // Both earlier connections were ended by closeAll(), so only the new one counts.
    QTRY_COMPARE(server.openConnections(), 1);
    again->reply->abort();
    QTRY_COMPARE(server.openConnections(), 0);
}

void tst_fakehttpserver::heldRequestGetsNoAnswer()
{
    using B = FakeHttpServer::Behaviour;
    FakeHttpServer server;
    QVERIFY(server.listen());
    // Used up by the first attempt, which leaves the standing route below to answer the second.
    server.pushOnce("/held", B{}.holdBack());
    server.setRoute("/held", B{}.body("late"));
    QSignalSpy received(&server, &FakeHttpServer::requestReceived);

    QNetworkAccessManager nam;
    auto fetch = startGet(nam, server.url("/held"));
    // Ensures the held request has reached the server and taken its behaviour before anything else
    // is sent.
    QVERIFY(received.wait());
    auto other = startGet(nam, server.url("/other"));
    QTRY_VERIFY(other->finished);
    QVERIFY(!fetch->finished);
    QVERIFY(fetch->data.isEmpty());

    // The client resends a request whose connection closed before any answer byte, so the
    // second attempt meets the standing route.
    server.closeAll();
    QTRY_VERIFY(fetch->finished);
    QCOMPARE(fetch->reply->error(), QNetworkReply::NoError);
    QCOMPARE(fetch->data, QByteArray("late"));
    // The held attempt and the resent one are both recorded.
    QCOMPARE(server.requestsFor("/held").size(), 2);
}

void tst_fakehttpserver::largePayloadArrivesWhole()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    // The odd 3 bytes keep the size off any power-of-two block boundary, so a last partial block
    // has to be sent too. The ranged request then expects 6291459 - 5000000 = 1291459 bytes.
    const QByteArray payload = TestEnv::randomBytes(6 * 1024 * 1024 + 3, 11);
    server.setRoute("/big", FakeHttpServer::Behaviour{}.body(payload));

    QNetworkAccessManager nam;
    auto whole = startGet(nam, server.url("/big"));
    auto tail = startGet(nam, server.url("/big"), {{"Range", "bytes=5000000-"}});
    QTRY_VERIFY_WITH_TIMEOUT(whole->finished && tail->finished, 30000);
    QCOMPARE(whole->reply->error(), QNetworkReply::NoError);
    // Comparing digests keeps a failure message short where the raw data would be megabytes.
    QCOMPARE(TestEnv::md5Hex(whole->data), TestEnv::md5Hex(payload));
    QCOMPARE(statusOf(*tail), 206);
    QCOMPARE(TestEnv::md5Hex(tail->data), TestEnv::md5Hex(payload.mid(5000000)));
}

void tst_fakehttpserver::endlessBodyKeepsComingUntilTheClientGoes()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/endless", FakeHttpServer::Behaviour{}.endless());

    QNetworkAccessManager nam;
    auto fetch = startGet(nam, server.url("/endless"));
    QTRY_VERIFY_WITH_TIMEOUT(fetch->data.size() > 8 * 1024 * 1024, 30000);
    QCOMPARE(statusOf(*fetch), 200);
    // The announced length does not fit in 32 bits, hence the 64-bit conversion. It is far more
    // than is read here, so the reply cannot finish by itself.
    QCOMPARE(fetch->reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 10000000000LL);
    QVERIFY(!fetch->finished);

    fetch->reply->abort();
    QTRY_COMPARE(server.openConnections(), 0);
}

// A trickle that came as fast as the client reads would make a paced test pass for the
// wrong reason: no faster than one piece per period.
void tst_fakehttpserver::trickledBodyComesAtItsPace()
{
    FakeHttpServer server;
    QVERIFY(server.listen());
    const qint64 piece = 16 * 1024;
    const int everyMs = 5;
    // The error status shows that a trickled body is not limited to successful answers.
    server.setRoute("/trickle", FakeHttpServer::Behaviour{}.status(500).trickle(piece, everyMs));

    QNetworkAccessManager nam;
    QElapsedTimer clock;
    clock.start();
    auto fetch = startGet(nam, server.url("/trickle"));
    const int pieces = 40;
    QTRY_VERIFY_WITH_TIMEOUT(fetch->data.size() >= pieces * piece, 30000);
    // 40 pieces span 39 periods, as the first may come at once. A tenth is allowed for timer
    // inaccuracy: 39 * 5 * 9 / 10 gives 175 ms in integer arithmetic. There is only a lower bound,
    // so a slow machine does not fail the test.
    QVERIFY2(clock.elapsed() >= (pieces - 1) * everyMs * 9 / 10, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(statusOf(*fetch), 500);
    QCOMPARE(fetch->reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 10000000000LL);
    QVERIFY(!fetch->finished);

    fetch->reply->abort();
    // The server must notice the abort between pieces and release the connection, although the
    // body was far from complete.
    QTRY_COMPARE(server.openConnections(), 0);
}

// Supplies main() with an application object, which the sockets and timers need for their event
// loop. The moc include after it is required because the Q_OBJECT class is defined in a source
// file.
QTEST_MAIN(tst_fakehttpserver)
#include "tst_fakehttpserver.moc"
