#pragma once

#include "blockpool.h"
#include "minimumrate.h"
#include "records.h"
#include "writeback.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QObject>
#include <QString>

class FinalCheck;
class QFile;
class QNetworkAccessManager;
class QTimer;
class RateGovernor;

// One HTTP exchange for a file: a GET with a Range from the file's offset, whose answer is
// judged once (a 206 must start at the offset asked for; a 200 to a range starts the file
// over), and whose body is written to the file chunk by chunk, hashed on the way (FinalCheck)
// and held to the file's bound, to the silence limit, to the minimum rate and to the shared
// cap. An error page is read only to be dropped. Each exchange ends with exactly one of
// bodyComplete() and ended(); progressed() says where the file's bytes end after a chunk.
//
// The file, its offset and its check belong to the worker: the exchange writes the file at the
// offset and moves the offset on.
class HttpExchange : public QObject
{
    Q_OBJECT
public:
    // Bound on what the network layer buffers for us, so memory does not grow with the file.
    // It also bounds a chunk: what one readyRead hands over, written, hashed and then recorded
    // in the resume file before the next is taken.
    static constexpr qint64 ReadBufferSize = 2 * 1024 * 1024;
    // An answer that is not the file (an error page, a redirect) is dropped as it comes, up
    // to this much; one that goes on is cut off and fails the attempt.
    static constexpr qint64 ErrorBodyLimit = 1024 * 1024;

    HttpExchange(QFile &file, quint64 &offset, FinalCheck &check, QObject *parent);

    // Asks `address` for the file from its offset, no more than `sizeLimit` bytes in all
    // (-1: no bound). The file is open there; `name` is what log lines call it. The caller
    // hands the reply's readyRead, finished and errorOccurred to readAvailable(), finish() and
    // breakWith(), and lets go of them before stop().
    QNetworkReply *start(const QString &address, qint64 sizeLimit, const QString &name);
    // Drops the exchange unread; nothing is emitted.
    void stop();
    bool inFlight() const { return reply != nullptr; }
    QNetworkReply *currentReply() const { return reply; }

    // The reply's three signals. finish() is true when the whole body is in and written.
    void readAvailable();
    bool finish();
    void breakWith(QNetworkReply::NetworkError code);
    // Writes what has arrived of an answer already judged, as at any break. False when that
    // ended the exchange (ended() was emitted).
    bool keepArrived();
    // What the network layer says of the exchange, for a line that says it failed.
    QString failure() const;
    // The offset the exchange asked the host for.
    quint64 requestedOffset() const { return requestedPos; }

    // A transfer that receives nothing for this long is aborted as a network break.
    void setStallTimeout(int milliseconds) { stallTimeoutMs = milliseconds; }
    int stallTimeout() const { return stallTimeoutMs; }
    // The minimum rate: `bytes` in every `windowMs`, or the rest of the body where less is left.
    void setMinimumRate(qint64 bytes, qint64 windowMs) { rateWatch.configure(bytes, windowMs); }
    const MinimumRateWatch &minimumRate() const { return rateWatch; }
    // The cap the reads obey, shared with the other workers; null: none.
    void setRateGovernor(RateGovernor *shared) { governor = shared; }
    // The cap of the shared governor changed: the reply buffers what the new cap lets through.
    void rateChanged();
    // Every byte of a body read from the network since the exchange object was made.
    qint64 receivedBytes() const { return networkBytes; }

signals:
    // The file's bytes end at `offset` and are written: the resume record may say so.
    void progressed(quint64 offset);
    // The whole body is in and written; the file is to be checked.
    void bodyComplete();
    // The exchange ended without the file, its failure logged: `state` for the resume record.
    void ended(const QString &state, Attempt::Outcome outcome);

private:
    bool acceptResponse();
    bool isEmptyWholeFile() const;
    bool writeAvailable(bool recordEachChunk);
    bool dropNonFile();
    bool writeBlock(const QByteArray &data);
    void fail(const QString &what, const QString &state, Attempt::Outcome outcome);
    void checkRate();
    void sizeReadBuffer();
    qint64 bytesLeft() const;

    QFile &file;
    quint64 &offset;
    FinalCheck &check;

    QNetworkAccessManager *manager;
    QNetworkReply *reply = nullptr;
    QString address;
    QString fileName;
    // The file may not grow beyond this; -1 means no bound.
    qint64 sizeLimit = -1;
    // Received blocks go into these, handed round, rather than into a fresh buffer each.
    BlockPool blocks{int(DataBlockSize), 4};
    WriteBehind writeBehind;
    quint64 requestedPos = 0;
    quint64 attemptBytes = 0;
    // The body length the answer announced; -1 when it announced none.
    qint64 announcedBytes = -1;
    quint64 discardedBytes = 0;
    bool responseChecked = false;
    int stallTimeoutMs = 60000;

    // The minimum rate, checked on a timer while an exchange runs.
    MinimumRateWatch rateWatch;
    QTimer *rateTimer;
    QElapsedTimer attemptClock;
    // Under a cap, bytes the allowance does not cover yet wait in the reply, and this timer
    // comes back for them.
    RateGovernor *governor = nullptr;
    QTimer *paceTimer;
    qint64 networkBytes = 0;
};
