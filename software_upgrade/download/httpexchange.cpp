#include "httpexchange.h"

#include "finalcheck.h"
#include "rategovernor.h"
#include "replyfailure.h"
#include "requestdefaults.h"

#include <QDebug>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <limits>

namespace {

bool isSuccessStatus(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return !status.isValid() || (status.toInt() >= 200 && status.toInt() <= 299);
}

} // namespace

HttpExchange::HttpExchange(QFile &target, quint64 &fileOffset, FinalCheck &finalCheck, QObject *parent)
    : QObject(parent),
      file(target),
      offset(fileOffset),
      check(finalCheck),
      manager(new QNetworkAccessManager(this)),
      rateTimer(new QTimer(this)),
      paceTimer(new QTimer(this))
{
    connect(rateTimer, &QTimer::timeout, this, &HttpExchange::checkRate);
    paceTimer->setSingleShot(true);
    paceTimer->setTimerType(Qt::PreciseTimer);
    connect(paceTimer, &QTimer::timeout, this, &HttpExchange::readAvailable);
}

QNetworkReply *HttpExchange::start(const QString &url, qint64 limit, const QString &name)
{
    address = url;
    sizeLimit = limit;
    fileName = name;
    writeBehind.start(file, offset);
    requestedPos = offset;
    attemptBytes = 0;

    const QString range = QString("bytes=%1-").arg(offset);
    QNetworkRequest request;
    request.setRawHeader("Range", range.toUtf8());
    request.setRawHeader("Referer", QByteArray(REFERER_HOST));
    request.setUrl(QUrl(address, QUrl::TolerantMode));
    qDebug().noquote() << "url = " + address;
    ApplyRequestDefaults(request);
    // A half-open connection would otherwise hold the whole update cycle forever.
    request.setTransferTimeout(stallTimeoutMs);

    responseChecked = false;
    announcedBytes = -1;
    discardedBytes = 0;
    reply = manager->get(request);
    sizeReadBuffer();
    attemptClock.start();
    rateWatch.start(0);
    rateTimer->start(int(qMin<qint64>(rateWatch.checkIntervalMs(), std::numeric_limits<int>::max())));
    return reply;
}

void HttpExchange::stop()
{
    rateTimer->stop();
    paceTimer->stop();
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        // Deleting an unfinished reply aborts it; later is safe inside its own signals.
        reply->deleteLater();
        reply = nullptr;
    }
}

bool HttpExchange::keepArrived()
{
    // An answer not yet judged is dropped unread.
    return !responseChecked || writeAvailable(false);
}

QString HttpExchange::failure() const
{
    return DescribeReplyFailure(reply);
}

// Looks once at the answer's status before any byte of it is written. Returns false when
// the exchange has been ended here.
bool HttpExchange::acceptResponse()
{
    if (responseChecked)
        return true;
    responseChecked = true;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    announcedBytes = length.isValid() ? length.toLongLong() : -1;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 200 || status.toInt() > 299)
        return true;

    if (status.toInt() == 206) {
        static const QRegularExpression pattern("^bytes\\s+(\\d+)-");
        const QRegularExpressionMatch match =
            pattern.match(QString::fromLatin1(reply->rawHeader("Content-Range")));
        if (!match.hasMatch() || match.captured(1).toULongLong() != requestedPos) {
            fail(QString("Content-Range \"%1\" does not start at %2")
                     .arg(QString::fromLatin1(reply->rawHeader("Content-Range")))
                     .arg(requestedPos),
                 ResumeState::NetworkError(int(QNetworkReply::ProtocolFailure)), Attempt::Failed);
            return false;
        }
    } else if (requestedPos > 0) {
        // The host ignored Range and sends the whole file: start the file over.
        qDebug().noquote() << "range ignored, restarting at 0";
        file.resize(0);
        file.seek(0);
        writeBehind.start(file, 0);
        offset = 0;
        check.restart();
        emit progressed(0);
    }
    return true;
}

// A host that follows the HTTP rules answers "bytes=0-" on an empty file with 416 and
// "Content-Range: bytes */0": the whole file, complete, with no byte in it.
bool HttpExchange::isEmptyWholeFile() const
{
    if (requestedPos != 0 || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 416)
        return false;
    static const QRegularExpression pattern("^bytes\\s+\\*/0$");
    return pattern.match(QString::fromLatin1(reply->rawHeader("Content-Range").trimmed())).hasMatch();
}

// Moves what the reply holds into the file. Only a 2xx body is written: an error page must
// never land in a release file. With `recordEachChunk`, the new offset is reported after
// every chunk, so a kill loses at most the chunk in hand; without it the caller's final
// record follows at once. Returns false when the exchange has been ended here.
bool HttpExchange::writeAvailable(bool recordEachChunk)
{
    if (!isSuccessStatus(reply))
        return dropNonFile();
    // The chunk is what the reply holds now, no more than its read buffer. It is recorded
    // once every block of it is written and handed to the digests.
    const quint64 chunkStart = offset;
    // Under a cap only what the allowance covers is taken while the body streams; what
    // arrives with the end of the reply is off the network already and is taken whole.
    const bool paced = recordEachChunk && governor && governor->limits();
    qint64 budget = paced ? governor->allowance() : std::numeric_limits<qint64>::max();
    while (reply->bytesAvailable() > 0 && budget > 0) {
        QByteArray &data = blocks.take();
        const qint64 got = reply->read(data.data(), qMin(qMin(reply->bytesAvailable(), DataBlockSize), budget));
        if (got <= 0)
            break;
        if (got < data.size())
            data.resize(int(got));
        if (paced) {
            governor->spend(data.size());
            budget -= data.size();
        }
        if (!writeBlock(data))
            return false;
    }
    writeBehind.wrote(offset);
    // The last chunk of the body needs no record of its own: the attempt's final record,
    // written as soon as the reply ends, replaces it.
    const bool bodyEnded = announcedBytes >= 0 && attemptBytes >= quint64(announcedBytes);
    if (recordEachChunk && offset > chunkStart && !bodyEnded)
        emit progressed(offset);
    // The rest waits for the allowance; the reply's full buffer holds the host back meanwhile.
    if (paced && reply->bytesAvailable() > 0 && !paceTimer->isActive())
        paceTimer->start(governor->msUntil(qMin(reply->bytesAvailable(), governor->burstBytes() / 2)));
    return true;
}

// An answer that is not the file is read only to be dropped, and only so far: a host that
// sends one without end would otherwise hold the attempt for as long as it keeps sending.
bool HttpExchange::dropNonFile()
{
    discardedBytes += quint64(reply->skip(reply->bytesAvailable()));
    if (discardedBytes <= quint64(ErrorBodyLimit))
        return true;
    fail(QString("the answer, which is not the file, goes on beyond %1 bytes").arg(ErrorBodyLimit),
         ResumeState::NetworkError(int(QNetworkReply::ProtocolFailure)), Attempt::Failed);
    return false;
}

// Writes one block of the body at the offset, hands it to the check and moves the offset on.
// False when the exchange has been ended here.
bool HttpExchange::writeBlock(const QByteArray &data)
{
    if (sizeLimit >= 0 && offset + quint64(data.size()) > quint64(sizeLimit)) {
        fail(QString("the file grows beyond its bound of %1 bytes").arg(sizeLimit),
             ResumeState::NetworkError(int(QNetworkReply::ProtocolFailure)), Attempt::Failed);
        return false;
    }
    // A write the disk takes only in part returns the part without a reason; writing the
    // rest gets the system's reason ("No space left on device").
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 step = file.write(data.constData() + written, data.size() - written);
        if (step <= 0)
            break;
        written += step;
    }
    if (written != data.size() || !file.flush()) {
        const QString why = file.errorString();
        // Keep the file equal to what is counted, so a resume continues cleanly.
        file.resize(qint64(offset));
        emit ended(ResumeState::WriteFail, Attempt::Failed);
        qDebug().noquote() << "cannot write" << fileName + ":" << why;
        return false;
    }
    check.add(data);
    offset += quint64(data.size());
    attemptBytes += quint64(data.size());
    networkBytes += data.size();
    return true;
}

// How much the exchange may still bring: the rest of the announced body, or of the file
// where its size is known; -1 when neither is known.
qint64 HttpExchange::bytesLeft() const
{
    qint64 left = -1;
    if (announcedBytes >= 0)
        left = qMax<qint64>(0, announcedBytes - qint64(attemptBytes + discardedBytes));
    if (const qint64 declaredSize = check.expected().size; declaredSize >= 0) {
        const qint64 rest = qMax<qint64>(0, declaredSize - qint64(offset));
        left = left < 0 ? rest : qMin(left, rest);
    }
    return left;
}

// A host that sends a byte now and then is never silent, yet would hold the update cycle
// for days: an exchange that falls below the minimum rate is a break, resumed like any other.
void HttpExchange::checkRate()
{
    if (!reply)
        return;
    if (rateWatch.check(attemptClock.elapsed(), qint64(attemptBytes + discardedBytes), bytesLeft()))
        return;
    fail(QString("too slow: %1 bytes in %2 ms, below %3 bytes per %4 ms")
             .arg(rateWatch.lastWindowBytes())
             .arg(rateWatch.lastWindowMs())
             .arg(rateWatch.minimumBytes())
             .arg(rateWatch.windowMs()),
         ResumeState::NetworkError(int(QNetworkReply::TimeoutError)), Attempt::Broken);
}

// One line that says what went wrong with the exchange, then its end.
void HttpExchange::fail(const QString &what, const QString &state, Attempt::Outcome outcome)
{
    qDebug().noquote() << "download failed:" << what + ";" << DescribeReplyFailure(reply);
    emit ended(state, outcome);
}

void HttpExchange::readAvailable()
{
    if (!reply || !acceptResponse())
        return;
    writeAvailable(true);
}

bool HttpExchange::finish()
{
    if (isEmptyWholeFile()) {
        emit bodyComplete();
        return true;
    }
    if (!acceptResponse())
        return false;
    if (!isSuccessStatus(reply)) {
        // A status the network layer did not report as an error (a redirect, say) is no file.
        fail("the answer is not the file", ResumeState::NetworkError(int(QNetworkReply::ProtocolFailure)),
             Attempt::Failed);
        return false;
    }
    if (!writeAvailable(false))
        return false;
    // The network layer may end a reply whose connection closed early without reporting an
    // error. A body shorter than announced is a broken transfer, to be resumed, not a file.
    if (announcedBytes >= 0 && attemptBytes < quint64(announcedBytes)) {
        fail(QString("the body ended after %1 of %2 bytes").arg(attemptBytes).arg(announcedBytes),
             ResumeState::NetworkError(int(QNetworkReply::RemoteHostClosedError)), Attempt::Broken);
        return false;
    }
    emit bodyComplete();
    return true;
}

void HttpExchange::breakWith(QNetworkReply::NetworkError code)
{
    if (isEmptyWholeFile()) {
        emit bodyComplete();
        return;
    }
    // Bytes that arrived before the break are good; keep them so the resume starts later.
    if (!acceptResponse())
        return;
    qDebug().noquote() << "downloadhttp::error" << int(code) << DescribeReplyFailure(reply);
    if (!writeAvailable(false))
        return;
    emit ended(ResumeState::NetworkError(int(code)), uint(code) <= 99 ? Attempt::Broken : Attempt::Failed);
}

// Under a cap the reply's buffer holds about what the allowance lets through at a time, so
// the host is slowed down by TCP instead of filling memory.
void HttpExchange::sizeReadBuffer()
{
    const bool capped = governor && governor->limits();
    reply->setReadBufferSize(capped ? governor->readBufferSize(ReadBufferSize) : ReadBufferSize);
}

void HttpExchange::rateChanged()
{
    if (!reply)
        return;
    sizeReadBuffer();
    // Bytes that wait for the allowance are looked at again under the new cap.
    if (paceTimer->isActive()) {
        paceTimer->stop();
        QMetaObject::invokeMethod(
            this, [this] { readAvailable(); }, Qt::QueuedConnection);
    }
}
