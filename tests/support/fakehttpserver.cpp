#include "fakehttpserver.h"

#include "testenv.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

// A client that never finishes its header block must not make the buffer grow forever.
constexpr int MaxHeaderBytes = 64 * 1024;

// Codes outside the table get the filler "Status", so a test may answer with any number and the
// status line still has a phrase.
QByteArray reasonPhrase(int code)
{
    switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// Accepts plain decimal digits only; toLongLong alone would also take a sign or surrounding
// blanks. On empty or non-digit text *out keeps its old value.
bool parseNumber(const QByteArray &text, qint64 *out)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    // Digits alone can still overflow: 9223372036854775808 is one above the qint64 maximum, so ok
    // turns false.
    bool ok = false;
    *out = text.toLongLong(&ok);
    return ok;
}

// How answer() reacts: None sends the whole resource as 200, Satisfiable a slice as 206,
// Unsatisfiable an empty 416. start and end are written only for Satisfiable, and both are
// inclusive.
enum class RangeResult { None, Satisfiable, Unsatisfiable };

// Understands a single byte range: "bytes=N-", "bytes=N-M" and the suffix form "bytes=-K".
// Anything else (several ranges, other units, garbage) is ignored the way a plain file host
// does, which means the whole resource is sent with 200.
RangeResult parseRange(const QByteArray &header, qint64 length, qint64 *start, qint64 *end)
{
    const QByteArray value = header.trimmed();
    if (!value.startsWith("bytes="))
        return RangeResult::None;
    const QByteArray range = value.mid(6).trimmed();
    if (range.contains(','))
        return RangeResult::None;
    const int dash = range.indexOf('-');
    if (dash < 0)
        return RangeResult::None;
    const QByteArray first = range.left(dash).trimmed();
    const QByteArray last = range.mid(dash + 1).trimmed();

    // Suffix form, the last K bytes: with length 1000, "-200" gives 800 to 999, and "-5000" is
    // clamped to 0 to 999.
    if (first.isEmpty()) {
        qint64 suffix = 0;
        if (!parseNumber(last, &suffix))
            return RangeResult::None;
        // A suffix of zero, or any suffix of an empty resource, selects no byte at all.
        if (suffix == 0 || length == 0)
            return RangeResult::Unsatisfiable;
        *start = qMax<qint64>(0, length - suffix);
        *end = length - 1;
        return RangeResult::Satisfiable;
    }

    qint64 from = 0;
    if (!parseNumber(first, &from))
        return RangeResult::None;
    // An open end means up to the last byte: "500-" of 1000 becomes 500 to 999.
    qint64 to = length - 1;
    if (!last.isEmpty()) {
        // The order is checked on the client's own numbers, before clamping. With length 1000,
        // "1200-1300" therefore passes here and ends as Unsatisfiable below, while "5-2" is
        // ignored as malformed.
        if (!parseNumber(last, &to) || to < from)
            return RangeResult::None;
        to = qMin(to, length - 1);
    }
    // Also catches a client resuming a file it already has in full ("1000-" of 1000), and every
    // start on an empty resource.
    if (from >= length)
        return RangeResult::Unsatisfiable;
    *start = from;
    *end = to;
    return RangeResult::Satisfiable;
}

// Incomplete means wait for more bytes and parse again from the same offset. parseChunked writes
// body and consumed only on Complete, so a retry starts from nothing.
enum class ParseResult { Incomplete, Complete, Bad };

// Decodes a chunked request body starting at `offset`; `consumed` is where the message ends.
ParseResult parseChunked(const QByteArray &buf, int offset, QByteArray *body, int *consumed)
{
    QByteArray out;
    int pos = offset;
    for (;;) {
        const int lineEnd = buf.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return ParseResult::Incomplete;
        QByteArray sizeText = buf.mid(pos, lineEnd - pos);
        // Chunk extensions are dropped: "1a;name=v" is read as hexadecimal 1a, a chunk of 26
        // bytes.
        const int ext = sizeText.indexOf(';');
        if (ext >= 0)
            sizeText.truncate(ext);
        bool ok = false;
        const int size = sizeText.trimmed().toInt(&ok, 16);
        if (!ok || size < 0)
            return ParseResult::Bad;
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailer section: lines up to an empty one.
            for (;;) {
                const int trailerEnd = buf.indexOf("\r\n", pos);
                if (trailerEnd < 0)
                    return ParseResult::Incomplete;
                // A line break right at pos is the empty line that ends the message. In
                // "0\r\n\r\n" the size line ends at 1, pos becomes 3, the next break is also at 3,
                // and consumed ends up as 5.
                const bool empty = trailerEnd == pos;
                pos = trailerEnd + 2;
                if (empty) {
                    *body = out;
                    *consumed = pos;
                    return ParseResult::Complete;
                }
            }
        }
        // The two extra bytes are the line break after the chunk data. For "4\r\nWiki\r\n" pos is
        // 3, so 9 bytes must be there, and the next size line starts at 9.
        if (buf.size() < pos + size + 2)
            return ParseResult::Incomplete;
        out += buf.mid(pos, size);
        pos += size + 2;
    }
}

using Header = QPair<QByteArray, QByteArray>;

Header makeHeader(const QByteArray &name, const QByteArray &value)
{
    return Header(name, value);
}

// Returns the first match or -1, so of a repeated header only the first value is seen. answer()
// also uses the index to overwrite a default header in place.
int headerIndex(const QList<Header> &headers, const QByteArray &name)
{
    for (int i = 0; i < headers.size(); ++i) {
        if (headers.at(i).first.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

} // namespace

QByteArray FakeHttpServer::Request::header(const QByteArray &name) const
{
    const int i = headerIndex(headers, name);
    // An absent header and one with an empty value look the same to callers; an empty
    // Content-Length thus counts as no body.
    return i < 0 ? QByteArray() : headers.at(i).second;
}

FakeHttpServer::FakeHttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    // Queued connections and signal spies can carry these types only once they are registered.
    qRegisterMetaType<FakeHttpServer::Request>();
    qRegisterMetaType<FakeHttpServer::Behaviour>();
    connect(m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
}

FakeHttpServer::~FakeHttpServer()
{
    // Sockets are children of m_server; cut them loose from our slots first so that their
    // disconnected() signals cannot reach a half-destroyed server.
    const auto sockets = m_server->findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
    }
    m_buffers.clear();
    m_frozen.clear();
    // Deleting the server here, rather than leaving it to QObject's child cleanup, destroys the
    // sockets and the timers parented to them while this object's members still exist.
    delete m_server;
    m_server = nullptr;
}

// Binding to port 0 makes the system pick a free port. The number is read before close(), after
// which serverPort() would return 0.
quint16 FakeHttpServer::refusingPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool FakeHttpServer::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHttpServer::port() const
{
    return m_server->serverPort();
}

// "a.zip" and "/a.zip" give the same URL; an empty path adds no slash.
QUrl FakeHttpServer::url(const QString &path) const
{
    QString text = QStringLiteral("http://127.0.0.1:") + QString::number(port());
    if (!path.isEmpty() && !path.startsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    text += path;
    return QUrl(text);
}

void FakeHttpServer::setRoute(const QByteArray &path, const Behaviour &b)
{
    m_routes.insert(path, b);
}

void FakeHttpServer::servePolicy(const QString &base, const QMap<QString, QByteArray> &files)
{
    QJsonArray list;
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        list.append(QJsonObject{{"path", file.key()},
                                {"md5", QString::fromLatin1(TestEnv::md5Hex(file.value()))},
                                {"size", file.value().size()}});
        setRoute((base + file.key()).toUtf8(), Behaviour{}.body(file.value()));
    }
    setRoute((base + "policy.json").toUtf8(), Behaviour{}.body(QJsonDocument(QJsonObject{{"files", list}}).toJson()));
}

// Entries queue up per path and each serves one request; when the queue is empty the standing
// route applies again.
void FakeHttpServer::pushOnce(const QByteArray &path, const Behaviour &b)
{
    m_once[path].append(b);
}

// The one-shot queues go too, since any leftover would take precedence over routes set afterwards.
// Answers already under way are not affected.
void FakeHttpServer::clearRoutes()
{
    m_routes.clear();
    m_once.clear();
}

QList<FakeHttpServer::Request> FakeHttpServer::requestsFor(const QByteArray &path) const
{
    QList<Request> out;
    for (const Request &r : m_requests) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

void FakeHttpServer::closeAll()
{
    // The keys are copied and the maps emptied before any socket is touched. If this runs from a
    // requestReceived slot, the onReadyRead further up the stack then finds its socket gone from
    // m_buffers and stops.
    const auto sockets = m_buffers.keys();
    m_buffers.clear();
    m_frozen.clear();
    for (QTcpSocket *socket : sockets) {
        // Without this, abort() would emit disconnected() and run forget() on the same socket.
        socket->disconnect(this);
        // Push out whatever the kernel takes right away so a stalled client sees the bytes it
        // was promised before the connection goes.
        socket->flush();
        socket->abort();
        // Deferred, because a caller up the stack may still be using the socket.
        socket->deleteLater();
    }
}

void FakeHttpServer::onNewConnection()
{
    // One newConnection signal can stand for several waiting connections.
    while (m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        ++m_accepted;
        // Must come before any read, as onReadyRead ignores sockets that have no buffer entry.
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
        // Bytes that arrived before readyRead was connected may raise no further signal, so they
        // are taken here.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

// Runs inside the socket's own disconnected() signal, hence deleteLater. m_busy is left alone: the
// onReadyRead that set the mark removes it itself.
void FakeHttpServer::forget(QTcpSocket *socket)
{
    m_buffers.remove(socket);
    m_frozen.remove(socket);
    socket->deleteLater();
}

// Appends the new bytes, then serves as many complete requests as the buffer holds. An incomplete
// request leaves the buffer unchanged, so the next readyRead parses it again from its first byte.
void FakeHttpServer::onReadyRead(QTcpSocket *socket)
{
    if (!m_buffers.contains(socket))
        return;
    if (m_frozen.contains(socket)) {
        socket->readAll();
        return;
    }
    m_buffers[socket] += socket->readAll();
    // A slot on requestReceived may spin an event loop; the outer call picks the new bytes up,
    // which keeps the answers in request order.
    if (m_busy.contains(socket))
        return;
    m_busy.insert(socket);
    QPointer<QTcpSocket> guard(socket);

    for (;;) {
        // Fetched afresh on each pass, because a nested call during requestReceived may have
        // appended more bytes.
        QByteArray buf = m_buffers.value(socket);
        const int headerEnd = buf.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            if (buf.size() > MaxHeaderBytes) {
                socket->write("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
                // The pattern for each rejected request: write the error, freeze so that later
                // input is dropped, then close once the pending bytes are out.
                m_frozen.insert(socket);
                socket->disconnectFromHost();
            }
            break;
        }

        // Splitting at '\n' leaves a '\r' on each line, which the trimmed() calls remove.
        const QList<QByteArray> lines = buf.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/")) {
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            m_frozen.insert(socket);
            socket->disconnectFromHost();
            break;
        }

        Request req;
        req.method = requestLine.at(0);
        req.target = requestLine.at(1);
        req.version = requestLine.at(2);
        QByteArray pathAndQuery = req.target;
        // Absolute form, as sent to a proxy: keep only what follows the authority.
        if (pathAndQuery.startsWith("http://") || pathAndQuery.startsWith("https://")) {
            const int slash = pathAndQuery.indexOf('/', pathAndQuery.indexOf("//") + 2);
            pathAndQuery = slash < 0 ? QByteArray("/") : pathAndQuery.mid(slash);
        }
        const int q = pathAndQuery.indexOf('?');
        req.path = q < 0 ? pathAndQuery : pathAndQuery.left(q);
        req.query = q < 0 ? QByteArray() : pathAndQuery.mid(q + 1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            req.headers.append(makeHeader(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }

        const int bodyStart = headerEnd + 4;
        int consumed = bodyStart;
        // Chunked encoding takes precedence: a Content-Length sent beside it is not looked at.
        if (req.header("Transfer-Encoding").toLower().contains("chunked")) {
            const ParseResult r = parseChunked(buf, bodyStart, &req.body, &consumed);
            if (r == ParseResult::Incomplete)
                break;
            if (r == ParseResult::Bad) {
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                m_frozen.insert(socket);
                socket->disconnectFromHost();
                break;
            }
        } else {
            qint64 length = 0;
            const QByteArray lengthText = req.header("Content-Length");
            if (!lengthText.isEmpty() && !parseNumber(lengthText, &length)) {
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                m_frozen.insert(socket);
                socket->disconnectFromHost();
                break;
            }
            // With the header end at 40 and a length of 10, the body starts at 44 and the buffer
            // must hold 54 bytes before the request is taken.
            if (buf.size() - bodyStart < length)
                break;
            req.body = buf.mid(bodyStart, int(length));
            consumed = bodyStart + int(length);
        }

        // The request leaves the buffer before the signal goes out. Done afterwards, this
        // assignment would overwrite bytes a nested call had appended. What remains is the start
        // of the next pipelined request.
        m_buffers[socket] = buf.mid(consumed);
        m_requests.append(req);
        emit requestReceived(req);
        // The slot may have closed everything or destroyed the socket.
        if (!guard || !m_buffers.contains(socket))
            break;
        answer(socket, req);
        if (m_frozen.contains(socket))
            break;
    }

    // Uses the pointer only as a key, so it works even when a slot has destroyed the socket.
    m_busy.remove(socket);
}

// Has a side effect: a one-shot behaviour is used up by the call, so it must run exactly once per
// request.
FakeHttpServer::Behaviour FakeHttpServer::behaviourFor(const QByteArray &path)
{
    auto once = m_once.find(path);
    if (once != m_once.end() && !once->isEmpty()) {
        const Behaviour b = once->takeFirst();
        if (once->isEmpty())
            m_once.erase(once);
        return b;
    }
    const auto route = m_routes.constFind(path);
    if (route != m_routes.constEnd())
        return *route;
    Behaviour notFound;
    notFound.statusCode = 404;
    notFound.payload = "Not Found\n";
    // Goes through extraHeaders so that it replaces the default Content-Type set in answer().
    notFound.extraHeaders.append(makeHeader("Content-Type", "text/plain"));
    return notFound;
}

void FakeHttpServer::answer(QTcpSocket *socket, const Request &req)
{
    const Behaviour b = behaviourFor(req.path);
    // Nothing is written, not even headers; the connection stays open until the client gives up or
    // closeAll() ends it.
    if (b.held) {
        m_frozen.insert(socket);
        return;
    }

    // Branches off before ranges, HEAD, drop and stall are looked at, so none of those settings
    // nor extraHeaders affect an endless answer.
    if (b.endlessBody) {
        streamEndlessly(socket, b);
        return;
    }

    int status = b.statusCode;
    QByteArray body = b.payload;
    QList<Header> headers;
    headers.append(makeHeader("Content-Type", "application/octet-stream"));

    // Only a plain 200 is turned into 206 or 416; a route set to an error status ignores the Range
    // header.
    if (b.statusCode == 200 && b.rangeHonoured) {
        headers.append(makeHeader("Accept-Ranges", "bytes"));
        const qint64 length = b.payload.size();
        qint64 start = 0;
        qint64 end = 0;
        switch (parseRange(req.header("Range"), length, &start, &end)) {
        case RangeResult::None:
            break;
        case RangeResult::Satisfiable:
            status = 206;
            // Both ends are inclusive, hence the one: 800 to 999 is 200 bytes.
            body = b.payload.mid(int(start), int(end - start + 1));
            // Only the announced start is shifted: with start 100, shift 5 and length 1000 the
            // client reads "bytes 105-999/1000" but gets the bytes from 100 on.
            headers.append(makeHeader("Content-Range", "bytes " + QByteArray::number(start + b.contentRangeShift) + '-'
                                                              + QByteArray::number(end) + '/' + QByteArray::number(length)));
            break;
        case RangeResult::Unsatisfiable:
            status = 416;
            body.clear();
            headers.append(makeHeader("Content-Range", "bytes */" + QByteArray::number(length)));
            break;
        }
    }

    // These never carry a body; sending one would be read as the start of the next response.
    if (status == 204 || status == 304)
        body.clear();
    // The body is kept for HEAD, so Content-Length still reports the size a GET would have.
    const bool headRequest = req.method == "HEAD";

    // Counts what is really sent, while Content-Length stays at the full body size. With 1000
    // bytes and a drop after 300, the client is promised 1000, gets 300 and sees the connection
    // end.
    qint64 sendLength = headRequest ? 0 : body.size();
    // Negative means off, so 0 is a real setting: headers, then no body byte. When both are set,
    // drop wins over stall.
    const bool drop = b.dropAfterBytes >= 0;
    const bool stall = !drop && b.stallAfterBytes >= 0;
    if (drop)
        sendLength = qMin(sendLength, b.dropAfterBytes);
    else if (stall)
        sendLength = qMin(sendLength, b.stallAfterBytes);

    // HTTP/1.0 clients close after each answer unless they ask otherwise.
    const QByteArray requestConnection = req.header("Connection").toLower();
    bool keepAlive = req.version == "HTTP/1.0" ? requestConnection.contains("keep-alive")
                                               : !requestConnection.contains("close");

    headers.append(makeHeader("Content-Length", QByteArray::number(body.size())));
    headers.append(makeHeader("Connection", (drop || stall || !keepAlive) ? "close" : "keep-alive"));

    // A test's own headers win over the defaults, so it can also fake a lying Content-Length or
    // ask for "Connection: close".
    for (const auto &extra : b.extraHeaders) {
        // Replacing in place avoids sending the same header twice with different values.
        const int i = headerIndex(headers, extra.first);
        if (i >= 0)
            headers[i].second = extra.second;
        else
            headers.append(extra);
        // Works one way only: an extra "close" ends the connection, but an extra "keep-alive"
        // changes just the header text.
        if (extra.first.compare("Connection", Qt::CaseInsensitive) == 0 && extra.second.toLower().contains("close"))
            keepAlive = false;
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &h : headers)
        head += h.first + ": " + h.second + "\r\n";
    head += "\r\n";
    socket->write(head);

    // Frozen while the timer runs, so that no other answer can land between two slices.
    if (b.dripBytes > 0 && sendLength > 0) {
        m_frozen.insert(socket);
        dripBody(socket, body.left(int(sendLength)), b.dripBytes, b.dripIntervalMs, drop || !keepAlive);
        return;
    }

    if (sendLength > 0) {
        QByteArray sent = sendLength == body.size() ? body : body.left(int(sendLength));
        // Inverts one byte, for example 0x41 to 0xBE. The length stays right, so only a check of
        // the content can notice. The change is made on a copy, not on the route's payload.
        if (b.corruptBytes)
            sent[0] = char(sent.at(0) ^ 0xFF);
        socket->write(sent);
    }

    if (drop || !keepAlive) {
        m_frozen.insert(socket);
        // Flushes the pending bytes first, then closes: the client sees its data end early.
        socket->disconnectFromHost();
    } else if (stall) {
        // The socket stays open but silent; further requests on it are read and dropped.
        m_frozen.insert(socket);
    }
}

// A host gone wrong: it promises a body far larger than anything a client should hold and
// keeps sending, as fast as the client reads or at the pace the behaviour sets, for as long
// as the connection stays open.
void FakeHttpServer::streamEndlessly(QTcpSocket *socket, const Behaviour &b)
{
    m_frozen.insert(socket);
    const QByteArray filler(b.endlessChunk, 'x');
    socket->write("HTTP/1.1 " + QByteArray::number(b.statusCode) + ' ' + reasonPhrase(b.statusCode) + "\r\n"
                  "Content-Type: application/octet-stream\r\n"
                  "Content-Length: 10000000000\r\n"
                  "Connection: close\r\n\r\n");
    if (b.trickleBytes > 0) {
        // The timer goes with the socket.
        auto *timer = new QTimer(socket);
        const QByteArray piece(int(b.trickleBytes), 'x');
        connect(timer, &QTimer::timeout, this, [this, socket, piece] {
            // A tick can still come while the connection is closing; it must neither write nor
            // count.
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
            socket->write(piece);
            m_endlessSent += piece.size();
        });
        timer->start(b.trickleEveryMs);
        return;
    }
    auto topUp = [this, socket, filler] {
        // Keeps at most about four chunks queued, 256 KiB with the default size. Without this
        // bound the loop would never return to the event loop and memory would grow.
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * filler.size()) {
            socket->write(filler);
            m_endlessSent += filler.size();
        }
    };
    // Each time the system takes some bytes the queue is refilled, so the pace follows the
    // client's reading.
    connect(socket, &QTcpSocket::bytesWritten, this, topUp);
    topUp();
}

// Sends `body` one slice per interval on a connection that answers nothing else meanwhile,
// then closes it or leaves it open as the answer's headers said.
void FakeHttpServer::dripBody(QTcpSocket *socket, const QByteArray &body, qint64 slice, int intervalMs, bool closeAtEnd)
{
    auto *timer = new QTimer(socket);
    // Shared so that the count survives from tick to tick; values captured by the lambda itself
    // are read-only.
    auto sent = std::make_shared<qint64>(0);
    QPointer<QTcpSocket> guard(socket);
    connect(timer, &QTimer::timeout, socket, [this, guard, timer, body, slice, sent, closeAtEnd] {
        if (!guard || guard->state() != QAbstractSocket::ConnectedState) {
            timer->stop();
            return;
        }
        // Ten bytes in slices of four go out as 4, 4 and 2, and the third tick stops the timer.
        // The slice must be positive or the end is never reached; answer() checks that.
        const QByteArray part = body.mid(int(*sent), int(slice));
        guard->write(part);
        *sent += part.size();
        if (*sent < body.size())
            return;
        timer->stop();
        if (closeAtEnd) {
            guard->disconnectFromHost();
        } else {
            // The connection may carry the next request again.
            m_frozen.remove(guard.data());
        }
    });
    // The first slice leaves one interval after the headers, not together with them.
    timer->start(intervalMs);
}
