#include "downloadhttp.h"

#include "configmanager.h"
#include "installedcopy.h"
#include "localsources.h"
#include "pathrules.h"
#include "requestdefaults.h"

#include <QDebug>
#include <QFile>

downloadhttp::downloadhttp(QObject *parent)
    : QObject(parent), targetFile(new QFile(this)), exchange(new HttpExchange(*targetFile, startPos, check, this))
{
    connect(exchange, &HttpExchange::progressed, this, &downloadhttp::recordProgress);
    connect(exchange, &HttpExchange::bodyComplete, this, &downloadhttp::finishComplete);
    connect(exchange, &HttpExchange::ended, this, &downloadhttp::finishAttempt);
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
    const TargetVerdict::Kind verdict =
        onDisk.judge(target, installRoot, targetPath, check, sizeLimit, offset, resumeStaged);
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

// The exchange moved the file on: the resume record says so, where one is kept.
void downloadhttp::recordProgress(quint64 offset)
{
    if (saveProgress)
        ConfigManager::SetDownStartPos(offset);
}

// The whole body is in: the file is complete if it has the length and the digests the job
// gives, where it gives them.
void downloadhttp::finishComplete()
{
    if (const QString shortfall = check.shortfall(startPos); !shortfall.isEmpty()) {
        failExchange(shortfall, ResumeState::NetworkError(int(QNetworkReply::RemoteHostClosedError)), Attempt::Broken);
        return;
    }
    const QString mismatch = check.mismatch();
    if (!mismatch.isEmpty()) {
        failExchange(mismatch, ResumeState::HashError, Attempt::Failed);
        return;
    }
    if (patching.active()) {
        finishPatch(false);
        return;
    }
    // Checked: now, and only now, the bytes take the target's name, unless the caller has
    // more to check first and gives it the name itself.
    QString why;
    if (job.keepStaged()) {
        targetFile->close();
    } else if (!target.commit(*targetFile, why)) {
        qDebug().noquote() << "cannot put the checked file in place:" << why;
        target.forget();
        finishAttempt(ResumeState::WriteFail, Attempt::Failed);
        return;
    }
    source = FileSource::Network;
    fileBytes = qint64(startPos);
    finishAttempt(ResumeState::Success, Attempt::Complete);
}

// One line that says what went wrong with the exchange, then the end of the attempt.
void downloadhttp::failExchange(const QString &what, const QString &state, Attempt::Outcome outcome)
{
    qDebug().noquote() << "download failed:" << what + ";" << exchange->failure();
    finishAttempt(state, outcome);
}

void downloadhttp::finishAttempt(const QString &state, Attempt::Outcome outcome)
{
    // A patch that fails costs no attempt: the file is fetched whole instead. So does a break
    // that brought none of it; one that did resumes, as a file's would.
    if (patching.active()
        && (outcome == Attempt::Failed || (outcome == Attempt::Broken && startPos == exchange->requestedOffset()))) {
        declinePatch("the patch was not fetched (" + state + ")");
        return;
    }
    if (saveProgress)
        ConfigManager::SetDownResult(startPos, state);
    stopWork();
    // A failed attempt that holds no byte of the file leaves no staging file behind: it was
    // created when the attempt opened it, before any answer came.
    if (outcome != Attempt::Complete)
        target.discardEmptyStaged();
    emit DownWorkFinished(outcome);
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
    target.discardEmptyStaged();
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
    if (exchange->inFlight()) {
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
    target.discardEmptyStaged();
}

void downloadhttp::requestData()
{
    QNetworkReply *reply = exchange->start(sourceUrl, sizeLimit, targetPath);
    connect(reply, &QNetworkReply::readyRead, this, &downloadhttp::readyRead, Qt::UniqueConnection);
    connect(reply, &QNetworkReply::finished, this, &downloadhttp::replyFinish, Qt::UniqueConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &downloadhttp::error, Qt::UniqueConnection);
}

void downloadhttp::readyRead()
{
    exchange->readAvailable();
}

bool downloadhttp::replyFinish()
{
    return exchange->finish();
}

void downloadhttp::error(QNetworkReply::NetworkError code)
{
    exchange->breakWith(code);
}

// Drops the exchange and closes the file, so what follows it need not.
void downloadhttp::stopWork()
{
    if (QNetworkReply *reply = exchange->currentReply())
        disconnect(reply, nullptr, this, nullptr);
    exchange->stop();
    if (targetFile->isOpen())
        targetFile->close();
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
    if (!exchange->inFlight())
        return false;
    // Bytes off the network already are kept, as at any break; an answer not yet judged is
    // dropped unread. A write that fails here ends the attempt with its own outcome.
    if (!exchange->keepArrived())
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
        saveRecord(exchange->inFlight() ? ResumeState::Progressing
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
