#include "downloadhttp.h"

#include "configmanager.h"
#include "installedcopy.h"
#include "localsources.h"
#include "pathrules.h"
#include "rategovernor.h"
#include "replyfailure.h"
#include "requestdefaults.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <limits>

downloadhttp::downloadhttp(QObject *parent)
    : QObject(parent),
      manager(new QNetworkAccessManager(this)),
      reply(nullptr),
      saveProgress(false),
      targetFile(new QFile(this)),
      startPos(0),
      rateTimer(new QTimer(this)),
      paceTimer(new QTimer(this))
{
    connect(rateTimer, &QTimer::timeout, this, &downloadhttp::checkRate);
    paceTimer->setSingleShot(true);
    paceTimer->setTimerType(Qt::PreciseTimer);
    connect(paceTimer, &QTimer::timeout, this, &downloadhttp::readyRead);
}

downloadhttp::downloadhttp(const QString &root, QObject *parent) : downloadhttp(parent)
{
    installRoot = root;
}

downloadhttp::~downloadhttp()
{
    if (targetFile->isOpen())
        targetFile->close();
}

bool downloadhttp::Init(QJsonObject &jobObject, quint64 offset, bool save)
{
    QStringList problems;
    const FileJob parsed = FileJob::parse(jobObject, &problems);
    if (!problems.isEmpty())
        qDebug().noquote() << "the job for" << parsed.path() << "is not as it should be:" << problems.join("; ");
    return Init(parsed, offset, save);
}

bool downloadhttp::Init(const FileJob &given, quint64 offset, bool save)
{
    readJob(given, offset, save);
    const TargetVerdict::Kind verdict = onDisk.judge(target, installRoot, targetPath, check, sizeLimit, offset, resumeStaged);
    resumeStaged = false;
    startPos = onDisk.offset();
    switch (verdict) {
    case TargetVerdict::Refused:
        endBeforeTransfer(ResumeState::OpenFileFail);
        return false;
    case TargetVerdict::Present:
        source = FileSource::AlreadyPresent;
        fileBytes = onDisk.presentBytes();
        finishLater(Attempt::Complete);
        return true;
    case TargetVerdict::Continue:
        break;
    case TargetVerdict::StartOver:
        if (takeFromInstalled(offset) || startPatch(offset))
            return true;
        break;
    }
    return startTransfer();
}

void downloadhttp::readJob(const FileJob &given, quint64 offset, bool save)
{
    job = given;
    targetPath = job.path();
    sourceUrl = job.fileAddress();
    check.expect(job.identity());
    startPos = offset;
    saveProgress = save;
    attemptBytes = 0;
    source = FileSource::Network;
    sizeLimit = job.sizeLimit();
    qDebug().noquote() << "url = " + sourceUrl;

    targetPath = NormaliseLocalPath(targetPath);
    sourceUrl = ReplaceAll(sourceUrl, "\\", "/");
    patching.startJob(targetPath);
}

// Opens the staging file at the offset and asks the host for the rest.
bool downloadhttp::startTransfer()
{
    // The address comes from the network: anything but HTTP(S) would copy something local
    // into a release instead of downloading it.
    if (!IsHttpAddress(sourceUrl)) {
        qDebug().noquote() << "refusing to fetch" << sourceUrl << ": not an http(s) address";
        endBeforeTransfer(ResumeState::NetworkError(int(QNetworkReply::ProtocolUnknownError)));
        return true;
    }

    if (held) {
        // The file goes on where it is at release(); a kill meanwhile leaves it interrupted.
        parked = true;
        saveRecord(ResumeState::NetworkError(int(QNetworkReply::OperationCanceledError)), startPos);
        return true;
    }
    // The staging file and its directories are there before the host is asked for anything.
    QString openError;
    if (!target.openStaged(*targetFile, openError)) {
        // Whatever went wrong may concern a directory opened before.
        target.forget();
        qDebug().noquote() << "cannot open" << targetPath + ":" << openError;
        endBeforeTransfer(ResumeState::OpenFileFail);
        return false;
    }
    // Bytes beyond the offset come from an attempt whose record lagged behind; they were
    // never counted, so they go.
    if (quint64(targetFile->size()) > startPos)
        targetFile->resize(qint64(startPos));
    targetFile->seek(qint64(startPos));
    writeBehind.start(*targetFile, startPos);

    requestedPos = startPos;
    // The exchange starts on the network's thread while the record below is saved. Nothing
    // it brings is written before Init returns, so the record still comes first on disk.
    requestData();
    saveRecord(ResumeState::Progressing, startPos);
    return true;
}

// A file that an installed release holds already is copied from there into the staging file,
// hashed on the way, and takes the target's name once its bytes have every digest the job
// gives: a file that was already present, without a byte from the network. True when it did.
bool downloadhttp::takeFromInstalled(quint64 recordedOffset)
{
    if (!sources || !InstalledCopy::mayHold(*sources, job))
        return false;
    // A copy killed half way must not pass for the start of a transfer that the record says
    // got further: the record goes back to the file's start first.
    if (recordedOffset > 0)
        saveRecord(ResumeState::Progressing, 0);
    if (!installed.take(*sources, job, target, *targetFile))
        return false;
    qDebug().noquote() << "taken from the installed" << installed.from() + ":" << targetPath;
    source = FileSource::Installed;
    fileBytes = installed.bytes();
    finishLater(Attempt::Complete);
    return true;
}

void downloadhttp::recheckDirectories()
{
    target.forget();
    patching.forgetDeclined();
}

bool downloadhttp::Restart(bool resume)
{
    if (!resume)
        startPos = 0;
    const FileJob again = job;
    Init(again, startPos, saveProgress);
    return true;
}

QString downloadhttp::fileMD5(QFile *file, bool &cancel)
{
    const bool openedHere = !file->isOpen();
    if (openedHere)
        file->open(QIODevice::ReadOnly);
    QString result;
    FileDigests digests;
    bool ok = file->seek(0);
    while (ok && !cancel && file->pos() != file->size()) {
        const QByteArray block = file->read(DataBlockSize);
        if (block.isEmpty()) {
            qDebug().noquote() << "hasherr";
            ok = false;
            break;
        }
        digests.add(block);
    }
    if (ok) {
        file->seek(0);
        result = digests.md5Hex();
    }
    if (openedHere)
        file->close();
    return result;
}

void downloadhttp::requestData()
{
    const QString range = QString("bytes=%1-").arg(startPos);
    QNetworkRequest request;
    request.setRawHeader("Range", range.toUtf8());
    request.setRawHeader("Referer", QByteArray(REFERER_HOST));
    request.setUrl(QUrl(sourceUrl, QUrl::TolerantMode));
    qDebug().noquote() << "url = " + sourceUrl;
    ApplyRequestDefaults(request);
    // A half-open connection would otherwise hold the whole update cycle forever.
    request.setTransferTimeout(stallTimeoutMs);

    responseChecked = false;
    announcedBytes = -1;
    discardedBytes = 0;
    reply = manager->get(request);
    // Under a cap the buffer holds about what the allowance lets through at a time, so the
    // host is slowed down by TCP instead of filling memory.
    const bool capped = governor && governor->limits();
    reply->setReadBufferSize(capped ? governor->readBufferSize(ReadBufferSize) : ReadBufferSize);
    attemptClock.start();
    rateWatch.start(0);
    rateTimer->start(int(qMin<qint64>(rateWatch.checkIntervalMs(), std::numeric_limits<int>::max())));
    connect(reply, &QNetworkReply::readyRead, this, &downloadhttp::readyRead, Qt::UniqueConnection);
    connect(reply, &QNetworkReply::finished, this, &downloadhttp::replyFinish, Qt::UniqueConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &downloadhttp::error, Qt::UniqueConnection);
}

// Looks once at the answer's status before any byte of it is written. Returns false when
// the attempt has been ended here.
bool downloadhttp::acceptResponse()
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
            failExchange(QString("Content-Range \"%1\" does not start at %2")
                             .arg(QString::fromLatin1(reply->rawHeader("Content-Range")))
                             .arg(requestedPos),
                         ResumeState::NetworkError(int(QNetworkReply::ProtocolFailure)), Attempt::Failed);
            return false;
        }
    } else if (requestedPos > 0) {
        // The host ignored Range and sends the whole file: start the file over.
        qDebug().noquote() << "range ignored, restarting at 0";
        targetFile->resize(0);
        targetFile->seek(0);
        writeBehind.start(*targetFile, 0);
        startPos = 0;
        check.restart();
        if (saveProgress)
            ConfigManager::SetDownStartPos(0);
    }
    return true;
}

// A host that follows the HTTP rules answers "bytes=0-" on an empty file with 416 and
// "Content-Range: bytes */0": the whole file, complete, with no byte in it.
bool downloadhttp::isEmptyWholeFile() const
{
    if (requestedPos != 0 || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 416)
        return false;
    static const QRegularExpression pattern("^bytes\\s+\\*/0$");
    return pattern.match(QString::fromLatin1(reply->rawHeader("Content-Range").trimmed())).hasMatch();
}

static bool isSuccessStatus(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return !status.isValid() || (status.toInt() >= 200 && status.toInt() <= 299);
}

// Moves what the reply holds into the target. Only a 2xx body is written: an error page
// must never land in a release file. With `recordEachChunk`, the new offset goes to the
// resume record after every chunk, so a kill loses at most the chunk in hand; without it the
// caller's final record follows at once. Returns false when the attempt has been ended here.
bool downloadhttp::writeAvailable(bool recordEachChunk)
{
    if (!isSuccessStatus(reply)) {
        // An error page is read only to be dropped, and only so far: a host that sends one
        // without end would otherwise hold the attempt for as long as it keeps sending.
        discardedBytes += quint64(reply->skip(reply->bytesAvailable()));
        if (discardedBytes > quint64(ErrorBodyLimit)) {
            failExchange(QString("the answer, which is not the file, goes on beyond %1 bytes").arg(ErrorBodyLimit),
                         ResumeState::NetworkError(int(QNetworkReply::ProtocolFailure)), Attempt::Failed);
            return false;
        }
        return true;
    }
    // The chunk is what the reply holds now, no more than its read buffer. It is recorded
    // once every block of it is written and handed to the digests.
    const quint64 chunkStart = startPos;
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
        if (sizeLimit >= 0 && startPos + quint64(data.size()) > quint64(sizeLimit)) {
            failExchange(QString("the file grows beyond its bound of %1 bytes").arg(sizeLimit),
                         ResumeState::NetworkError(int(QNetworkReply::ProtocolFailure)), Attempt::Failed);
            return false;
        }
        // A write the disk takes only in part returns the part without a reason; writing
        // the rest gets the system's reason ("No space left on device").
        qint64 written = 0;
        while (written < data.size()) {
            const qint64 step = targetFile->write(data.constData() + written, data.size() - written);
            if (step <= 0)
                break;
            written += step;
        }
        if (written != data.size() || !targetFile->flush()) {
            const QString why = targetFile->errorString();
            // Keep the file equal to what is counted, so a resume continues cleanly.
            targetFile->resize(qint64(startPos));
            finishAttempt(ResumeState::WriteFail, Attempt::Failed);
            qDebug().noquote() << "cannot write" << targetPath + ":" << why;
            return false;
        }
        check.add(data);
        startPos += quint64(data.size());
        attemptBytes += quint64(data.size());
        networkBytes += data.size();
    }
    writeBehind.wrote(startPos);
    // The last chunk of the body needs no record of its own: the attempt's final record,
    // written as soon as the reply ends, replaces it.
    const bool bodyComplete = announcedBytes >= 0 && attemptBytes >= quint64(announcedBytes);
    if (saveProgress && recordEachChunk && startPos > chunkStart && !bodyComplete)
        ConfigManager::SetDownStartPos(startPos);
    // The rest waits for the allowance; the reply's full buffer holds the host back meanwhile.
    if (paced && reply->bytesAvailable() > 0 && !paceTimer->isActive())
        paceTimer->start(governor->msUntil(qMin(reply->bytesAvailable(), governor->burstBytes() / 2)));
    return true;
}

// How much the attempt may still bring: the rest of the announced body, or of the file
// where its size is known; -1 when neither is known.
qint64 downloadhttp::bytesLeft() const
{
    qint64 left = -1;
    if (announcedBytes >= 0)
        left = qMax<qint64>(0, announcedBytes - qint64(attemptBytes + discardedBytes));
    if (const qint64 declaredSize = check.expected().size; declaredSize >= 0) {
        const qint64 rest = qMax<qint64>(0, declaredSize - qint64(startPos));
        left = left < 0 ? rest : qMin(left, rest);
    }
    return left;
}

// A host that sends a byte now and then is never silent, yet would hold the update cycle
// for days: an attempt that falls below the minimum rate is a break, resumed like any other.
void downloadhttp::checkRate()
{
    if (!reply)
        return;
    if (rateWatch.check(attemptClock.elapsed(), qint64(attemptBytes + discardedBytes), bytesLeft()))
        return;
    failExchange(QString("too slow: %1 bytes in %2 ms, below %3 bytes per %4 ms")
                     .arg(rateWatch.lastWindowBytes())
                     .arg(rateWatch.lastWindowMs())
                     .arg(rateWatch.minimumBytes())
                     .arg(rateWatch.windowMs()),
                 ResumeState::NetworkError(int(QNetworkReply::TimeoutError)), Attempt::Broken);
}

void downloadhttp::readyRead()
{
    if (!reply || !acceptResponse())
        return;
    writeAvailable(true);
}

bool downloadhttp::replyFinish()
{
    if (isEmptyWholeFile())
        return finishComplete();
    if (!acceptResponse())
        return false;
    if (!isSuccessStatus(reply)) {
        // A status the network layer did not report as an error (a redirect, say) is no file.
        failExchange("the answer is not the file", ResumeState::NetworkError(int(QNetworkReply::ProtocolFailure)),
                     Attempt::Failed);
        return false;
    }
    if (!writeAvailable(false))
        return false;
    // The network layer may end a reply whose connection closed early without reporting an
    // error. A body shorter than announced is a broken transfer, to be resumed, not a file.
    if (announcedBytes >= 0 && attemptBytes < quint64(announcedBytes)) {
        failExchange(QString("the body ended after %1 of %2 bytes").arg(attemptBytes).arg(announcedBytes),
                     ResumeState::NetworkError(int(QNetworkReply::RemoteHostClosedError)), Attempt::Broken);
        return false;
    }
    return finishComplete();
}

// The whole body is in: the file is complete if it has the length and the digests the job
// gives, where it gives them.
bool downloadhttp::finishComplete()
{
    if (const QString shortfall = check.shortfall(startPos); !shortfall.isEmpty()) {
        failExchange(shortfall, ResumeState::NetworkError(int(QNetworkReply::RemoteHostClosedError)), Attempt::Broken);
        return false;
    }
    const QString mismatch = check.mismatch();
    if (!mismatch.isEmpty()) {
        failExchange(mismatch, ResumeState::HashError, Attempt::Failed);
        return false;
    }
    if (patching.active())
        return finishPatch(false);
    // Checked: now, and only now, the bytes take the target's name, unless the caller has
    // more to check first and gives it the name itself.
    QString why;
    if (job.keepStaged()) {
        targetFile->close();
    } else if (!target.commit(*targetFile, why)) {
        qDebug().noquote() << "cannot put the checked file in place:" << why;
        target.forget();
        finishAttempt(ResumeState::WriteFail, Attempt::Failed);
        return false;
    }
    source = FileSource::Network;
    fileBytes = qint64(startPos);
    finishAttempt(ResumeState::Success, Attempt::Complete);
    return true;
}

void downloadhttp::error(QNetworkReply::NetworkError code)
{
    if (isEmptyWholeFile()) {
        finishComplete();
        return;
    }
    // Bytes that arrived before the break are good; keep them so the resume starts later.
    if (!acceptResponse())
        return;
    qDebug().noquote() << "downloadhttp::error" << int(code) << DescribeReplyFailure(reply);
    if (!writeAvailable(false))
        return;
    finishAttempt(ResumeState::NetworkError(int(code)), uint(code) <= 99 ? Attempt::Broken : Attempt::Failed);
}

// One line that says what went wrong with the exchange, then the end of the attempt.
void downloadhttp::failExchange(const QString &what, const QString &state, Attempt::Outcome outcome)
{
    qDebug().noquote() << "download failed:" << what + ";" << DescribeReplyFailure(reply);
    finishAttempt(state, outcome);
}

void downloadhttp::finishAttempt(const QString &state, Attempt::Outcome outcome)
{
    // A patch that fails costs no attempt: the file is fetched whole instead. So does a break
    // that brought none of it; one that did resumes, as a file's would.
    if (patching.active() && (outcome == Attempt::Failed || (outcome == Attempt::Broken && startPos == requestedPos))) {
        declinePatch("the patch was not fetched (" + state + ")");
        return;
    }
    if (saveProgress)
        ConfigManager::SetDownResult(startPos, state);
    stopWork();
    if (outcome != Attempt::Complete)
        discardEmptyTarget();
    emit DownWorkFinished(outcome);
}

// A failed attempt that holds no byte of the file leaves no staging file behind: it was
// created when the attempt opened it, before any answer came.
void downloadhttp::discardEmptyTarget()
{
    if (targetFile->isOpen())
        targetFile->close();
    target.discardEmptyStaged();
}

// An attempt that ends before any transfer: the whole record at once, with its end state
// (the "progressing" it would have held first is replaced at once), and the outcome Failed.
void downloadhttp::endBeforeTransfer(const QString &state)
{
    if (patching.active()) {
        declinePatch("the patch was not fetched (" + state + ")");
        return;
    }
    stopWork();
    saveRecord(state, startPos);
    discardEmptyTarget();
    finishLater(Attempt::Failed);
}

// The whole resume record in one save: the job's file, `state` and `offset`. Only a worker
// that mirrors its progress keeps one.
void downloadhttp::saveRecord(const QString &state, quint64 offset)
{
    if (!saveProgress)
        return;
    ConfigManager::SetDownRecord(job.version(), job.file(), state, offset, job.softwareId());
}

// Outcomes that Init finds by itself go through the event loop, so a long run of files
// that are already present does not nest one call level per file.
void downloadhttp::finishLater(Attempt::Outcome outcome)
{
    QMetaObject::invokeMethod(
        this,
        [this, outcome, job = abandoned] {
            if (job == abandoned)
                emit DownWorkFinished(outcome);
        },
        Qt::QueuedConnection);
}

void downloadhttp::Abandon()
{
    ++abandoned;
    // An attempt held back by a pause is given up with the job: release() starts nothing.
    parked = false;
    if (reply) {
        qDebug().noquote() << "giving up" << targetPath << "at byte" << startPos;
        breakOff();
        return;
    }
    stopWork();
}

// The exchange ends as a break ends it, with no outcome: the record says the file was
// interrupted where its bytes end, and a file that got none of them is not left staged.
void downloadhttp::breakOff()
{
    if (saveProgress)
        ConfigManager::SetDownResult(startPos, ResumeState::NetworkError(int(QNetworkReply::OperationCanceledError)));
    stopWork();
    discardEmptyTarget();
}

void downloadhttp::stopWork()
{
    rateTimer->stop();
    paceTimer->stop();
    if (targetFile->isOpen())
        targetFile->close();
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        // Deleting an unfinished reply aborts it; later is safe inside its own signals.
        reply->deleteLater();
        reply = nullptr;
    }
}

// A file that an installed release holds an earlier version of, and that the job gives a
// patch from, is made from the patch (PatchJob), fetched in the file's place. True when the
// file was made here from a patch fetched before; false when the job goes on, fetching the
// patch or else the file.
bool downloadhttp::startPatch(quint64 recordedOffset)
{
    if (!sources || !check.checksDigest()
        || !patching.plan(job, targetPath, check.expected(), sizeLimit, *sources, target, installRoot))
        return false;
    sourceUrl = patching.address();
    check.expect(patching.patch());
    sizeLimit = patching.patch().size;
    if (patching.resume(target, check, recordedOffset, *targetFile, startPos)) {
        // Applied, or declined with the whole file's attempt queued.
        finishPatch(true);
        return true;
    }
    qDebug().noquote() << "fetching a patch of" << targetPath << "from" << patching.from() << "at" << sourceUrl;
    return false;
}

// The patch is in, with its size and SHA-256: it is applied, and the result takes the file's
// name. Any failure fetches the file whole. `later` when called from Init.
bool downloadhttp::finishPatch(bool later)
{
    // A kill while applying starts the file over, and finds the patch fetched.
    saveRecord(ResumeState::Progressing, 0);
    const PatchOutcome outcome = patching.apply(*sources, target.syncSink(), installRoot, targetPath, *targetFile);
    if (!outcome.applied()) {
        declinePatch(outcome.word() + ", " + outcome.reason);
        return false;
    }
    qDebug().noquote() << "made" << targetPath << "from" << patching.from() << "and a patch of"
                       << patching.patch().size << "bytes";
    targetFile->close();
    target.removeStaged();
    source = FileSource::Patched;
    fileBytes = patching.resultBytes();
    patchBytes = patching.patch().size;
    patching.finish();
    if (later) {
        finishLater(Attempt::Complete);
        return true;
    }
    finishAttempt(ResumeState::Success, Attempt::Complete);
    return true;
}

// The patch will not give the file: one line says why, its staging file goes, and the file
// is fetched whole in its place, from the start of a new attempt that counts as none.
void downloadhttp::declinePatch(const QString &why)
{
    qDebug().noquote() << "not patching" << targetPath + ":" << why + "; fetching the file whole";
    patching.decline(targetPath);
    stopWork();
    if (targetFile->isOpen())
        targetFile->close();
    target.removeStaged();
    QMetaObject::invokeMethod(
        this,
        [this, given = abandoned] {
            if (given != abandoned)
                return;
            const FileJob again = job;
            Init(again, 0, saveProgress);
        },
        Qt::QueuedConnection);
}

bool downloadhttp::StopInFlightAsBreak()
{
    // A stopped worker is idle: an attempt that waited for release() waits no more.
    parked = false;
    if (!reply)
        return false;
    // Bytes off the network already are kept, as at any break; an answer not yet judged is
    // dropped unread. A write that fails here ends the attempt with its own outcome.
    if (responseChecked && !writeAvailable(false))
        return false;
    qDebug().noquote() << "transfer of" << targetPath << "stopped at" << startPos << "bytes";
    breakOff();
    return true;
}

void downloadhttp::keepRecord()
{
    if (saveProgress)
        return;
    saveProgress = true;
    if (!job.isEmpty()) {
        saveRecord(reply ? ResumeState::Progressing
                         : ResumeState::NetworkError(int(QNetworkReply::OperationCanceledError)),
                   startPos);
    }
}

void downloadhttp::hold()
{
    if (held)
        return;
    held = true;
    if (StopInFlightAsBreak())
        parked = true;
}

void downloadhttp::release()
{
    if (!held)
        return;
    held = false;
    if (!parked)
        return;
    parked = false;
    Restart(true);
}

void downloadhttp::rateChanged()
{
    if (!reply)
        return;
    const bool capped = governor && governor->limits();
    reply->setReadBufferSize(capped ? governor->readBufferSize(ReadBufferSize) : ReadBufferSize);
    // Bytes that wait for the allowance are looked at again under the new cap.
    if (paceTimer->isActive()) {
        paceTimer->stop();
        QMetaObject::invokeMethod(
            this, [this] { readyRead(); }, Qt::QueuedConnection);
    }
}
