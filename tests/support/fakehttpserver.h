#pragma once

// In-process HTTP/1.1 server for tests. Runs on the caller's event loop (no threads),
// listens on 127.0.0.1 only, records every request and answers each path with a
// configurable behaviour, including the faults a real file host can show.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

class FakeHttpServer : public QObject
{
    Q_OBJECT
public:
    // How one request is answered. Built fluently: Behaviour{}.status(404).body("x").
    struct Behaviour
    {
        int statusCode = 200;
        QByteArray payload;                              // the full resource
        QList<QPair<QByteArray, QByteArray>> extraHeaders;
        bool rangeHonoured = true;                       // answer "Range: bytes=N-" with 206
        qint64 dropAfterBytes = -1;                      // close the connection after N body bytes
        qint64 stallAfterBytes = -1;                     // stop sending (keep the socket open) after N body bytes
        bool corruptBytes = false;                       // flip the bits of the first body byte sent
        qint64 contentRangeShift = 0;                    // lie in Content-Range: start = requested + shift (body unchanged)
        bool held = false;                               // accept the request, never answer
        bool endlessBody = false;                        // announce a 10 GB body and stream filler until the client goes
        qint64 trickleBytes = 0;                         // endless: send this much every trickleEveryMs, not as fast as read
        int trickleEveryMs = 0;
        int endlessChunk = 64 * 1024;                    // endless, as fast as read: writes of this size (the socket sends one per event-loop pass)
        qint64 dripBytes = 0;                            // send the body this many bytes at a time ...
        int dripIntervalMs = 0;                          // ... one slice every this many ms

        Behaviour &status(int s) { statusCode = s; return *this; }
        Behaviour &body(const QByteArray &b) { payload = b; return *this; }
        Behaviour &header(const QByteArray &n, const QByteArray &v) { extraHeaders.append({n, v}); return *this; }
        Behaviour &ignoreRange() { rangeHonoured = false; return *this; }
        Behaviour &dropAfter(qint64 n) { dropAfterBytes = n; return *this; }
        Behaviour &stallAfter(qint64 n) { stallAfterBytes = n; return *this; }
        Behaviour &corrupt() { corruptBytes = true; return *this; }
        Behaviour &wrongContentRange(qint64 shift) { contentRangeShift = shift; return *this; }
        Behaviour &holdBack() { held = true; return *this; }
        Behaviour &endless(int chunk = 64 * 1024) { endlessBody = true; endlessChunk = chunk; return *this; }
        // An endless body that comes slowly: `bytes` every `everyMs` milliseconds, so that
        // each read of the client holds only a little of it.
        Behaviour &trickle(qint64 bytes, int everyMs)
        {
            endlessBody = true;
            trickleBytes = bytes;
            trickleEveryMs = everyMs;
            return *this;
        }
        // A host that drips: the full headers at once, then the body a slice at a time.
        Behaviour &drip(qint64 bytes, int intervalMs) { dripBytes = bytes; dripIntervalMs = intervalMs; return *this; }
    };

    struct Request
    {
        QByteArray method;
        QByteArray path;      // without query, percent-encoding kept as received
        QByteArray query;     // after '?', as received (empty if none)
        QByteArray target;    // the raw request target, as received
        QByteArray version;   // "HTTP/1.1" or "HTTP/1.0"
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray &name) const; // case-insensitive; empty if absent
    };

    explicit FakeHttpServer(QObject *parent = nullptr);
    ~FakeHttpServer() override;

    bool listen();                         // 127.0.0.1, port 0
    // A port on 127.0.0.1 where nothing listens: every connection to it is refused.
    static quint16 refusingPort();
    quint16 port() const;
    QUrl url(const QString &path = QString()) const; // http://127.0.0.1:port + path

    // Behaviour for a path (exact match on the path without query). Unknown paths get 404.
    void setRoute(const QByteArray &path, const Behaviour &b);
    // Serves each of `files` (bytes by path) below `base` ("/rel/1/") and a policy.json
    // there that lists them with MD5 and size, as a release host would.
    void servePolicy(const QString &base, const QMap<QString, QByteArray> &files);
    // One-shot behaviours for a path, used in order before the route's standing behaviour.
    void pushOnce(const QByteArray &path, const Behaviour &b);
    void clearRoutes();

    QList<Request> requests() const { return m_requests; }
    QList<Request> requestsFor(const QByteArray &path) const;
    void clearRequests() { m_requests.clear(); }

    // Close every open connection now (e.g. to end stalled ones).
    void closeAll();

    // Connections accepted since construction, and those still open; lets a test check
    // that a client reuses keep-alive connections and releases the ones it gave up on.
    int connectionsAccepted() const { return m_accepted; }
    int openConnections() const { return m_buffers.size(); }
    // Body bytes handed to the kernel by endless() answers so far, all connections together.
    qint64 endlessBytesSent() const { return m_endlessSent; }

signals:
    void requestReceived(const FakeHttpServer::Request &request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &req);
    Behaviour behaviourFor(const QByteArray &path);
    void forget(QTcpSocket *socket);
    void streamEndlessly(QTcpSocket *socket, const Behaviour &b);
    void dripBody(QTcpSocket *socket, const QByteArray &body, qint64 slice, int intervalMs, bool closeAtEnd);

    QTcpServer *m_server;
    QHash<QByteArray, Behaviour> m_routes;
    QHash<QByteArray, QList<Behaviour>> m_once;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<Request> m_requests;
    QSet<QTcpSocket *> m_frozen;   // held, stalled or closing: no further request is answered
    QSet<QTcpSocket *> m_busy;     // inside onReadyRead, guards against re-entry from a slot
    int m_accepted = 0;
    qint64 m_endlessSent = 0;
};

Q_DECLARE_METATYPE(FakeHttpServer::Behaviour)
Q_DECLARE_METATYPE(FakeHttpServer::Request)
