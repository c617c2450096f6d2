// The policy step: fetch each pending release's policy.json (and, when the agent has release
// keys, its signature) and turn it into a software queue entry, retrying failed fetches up
// to the limit.

#include "cversionmanager.h"

#include "configmanager.h"
#include "download/downloadhttp.h"
#include "download/stagedtarget.h"
#include "installlayout.h"
#include "pathrules.h"
#include "pendingrelease.h"
#include "policysignature.h"
#include "queueentry.h"
#include "records.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// A policy lists file names and digests; one larger than this is no policy, and a host
// that sends more is cut off rather than allowed to fill the disk.
constexpr qint64 PolicySizeLimit = 16 * 1024 * 1024;
// A signature is 88 characters of base64; a host that sends more sends no signature.
constexpr qint64 SignatureSizeLimit = 4096;

// The whole file as it is on disk; false when it cannot be read.
bool readWhole(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return file.error() == QFileDevice::NoError;
}

// Where a fetched policy, or its signature, is read from. A policy that must be signed stays
// under its staging name, and its signature with it, until it has passed every check: what
// stands at its own name has been verified.
QString fetchedPath(const InstallLayout &layout, const QString &path, bool signedOnly)
{
    return signedOnly ? StagedTarget::stagedPathFor(layout.root(), path) : path;
}

QString fetchedSignaturePath(const InstallLayout &layout)
{
    return fetchedPath(layout, layout.signaturePath(), true);
}

QString signatureProblem(const InstallLayout &layout, const QByteArray &policy, const ReleaseKeys &keys)
{
    QByteArray signature;
    if (!readWhole(fetchedSignaturePath(layout), signature))
        return "its signature cannot be read";
    return PolicySignatureProblem(policy, signature, keys);
}

// The checked policy, or its signature, from its staging name to its own.
void placeChecked(const QString &root, const QString &path)
{
    StagedTarget staged;
    QString why;
    if (!staged.setTarget(root, path, why) || !staged.commitStaged(why))
        qDebug().noquote() << "cannot put" << path << "in place:" << why;
}

// A policy the agent will not use goes, with its signature; the caller fetches it again.
bool refused(const InstallLayout &layout, const QString &policyPath, const PendingRelease &release, const QString &why)
{
    qDebug().noquote() << "policy" << release.policyAddress() << "refused:" << why;
    QFile::remove(policyPath);
    QFile::remove(fetchedSignaturePath(layout));
    return false;
}

} // namespace

bool CVersionManager::DownloadPolicy(const QString &address)
{
    const QString path = layout.policyPath();
    if (QFile::exists(path))
        QFile::remove(path);
    if (releaseKeys.required)
        QFile::remove(InstallLayout::SignaturePathFor(path));
    fetchingSignature = false;
    const FileJob job = FileJob()
                            .setPath(path)
                            .setFileAddress(address)
                            .setMaxSize(PolicySizeLimit)
                            .setKeepStaged(releaseKeys.required);
    policyWorker->Init(job, 0, false);
    return true;
}

// The signature of the policy just fetched lies beside it on the host: its address followed
// by ".sig".
void CVersionManager::DownloadPolicySignature()
{
    fetchingSignature = true;
    const QString address = pendingReleases.first().policyAddress() + ".sig";
    const FileJob job = FileJob()
                            .setPath(layout.signaturePath())
                            .setFileAddress(address)
                            .setMaxSize(SignatureSizeLimit)
                            .setKeepStaged(true);
    policyWorker->Init(job, 0, false);
}

// A failed attempt, at the policy or at its signature, fetches the policy again.
void CVersionManager::FetchPolicyAgain()
{
    if (fetchingSignature)
        DownloadPolicy(pendingReleases.first().policyAddress());
    else
        policyWorker->Restart(false);
}

void CVersionManager::DownloadState(int state)
{
    if (policyRetryCount == RetryLimit) {
        ConfigManager::SetUpdateStatus(UpdateStatus::PolicyDownloadError);
        pendingReleases.clear();
        softwareQueue.clear();
        return;
    }
    if (pendingReleases.isEmpty())
        return;

    QString path = fetchedPath(layout, layout.policyPath(), releaseKeys.required);
    if (state == Attempt::Complete) {
        // With no usable key there is nothing to check a signature against: the policy is
        // refused as it is.
        if (!releaseKeys.keys.isEmpty() && !fetchingSignature) {
            DownloadPolicySignature();
            return;
        }
        if (!analysisPolicy(path, pendingReleases.first())) {
            ++policyRetryCount;
            FetchPolicyAgain();
            return;
        }
        policyRetryCount = 0;
        pendingReleases.removeFirst();
        if (pendingReleases.isEmpty() && !softwareQueue.isEmpty()) {
            ConfigManager::SetUpdateStatus(UpdateStatus::Updating);
            BeginFilePhase();
            if (MakeRoomForReleases())
                DownloadNextSoftware();
        } else {
            DownloadPolicy(pendingReleases.first().policyAddress());
        }
    } else if (state == Attempt::Broken || state == Attempt::Failed) {
        ++policyRetryCount;
        QFile::remove(path);
        FetchPolicyAgain();
    }
}

bool CVersionManager::analysisPolicy(QString &path, const PendingRelease &release)
{
    QByteArray bytes;
    if (!readWhole(path, bytes)) {
        QFile::remove(path);
        return false;
    }
    // The bytes verified are the bytes parsed: the file is read once.
    if (releaseKeys.required) {
        if (releaseKeys.keys.isEmpty())
            return refused(layout, path, release, "no release key is usable");
        const QString problem = signatureProblem(layout, bytes, releaseKeys.keys);
        if (!problem.isEmpty())
            return refused(layout, path, release, problem);
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qDebug().noquote() << parseError.errorString();
        QFile::remove(path);
        return false;
    }

    const QJsonObject policy = document.object();
    if (releaseKeys.required) {
        QString problem = PolicyReleaseProblem(policy, release.softwareId(), release.version());
        if (problem.isEmpty())
            problem = PolicyFilesProblem(policy);
        if (!problem.isEmpty())
            return refused(layout, path, release, problem);
    }
    // Every file path is joined below the release directory, in the form it is installed
    // under (bin\core.dll as bin/core.dll); one that could lead out of it, or that
    // Windows would read as another name, makes the whole policy unusable.
    QueueEntry entry = QueueEntry::fromPolicy(policy, release);
    for (int i = 0; i < entry.fileCount(); ++i) {
        const QString filePath = entry.file(i).path();
        const QString normalised = NormaliseGivenPath(filePath);
        if (!IsSafeRelativePath(normalised)) {
            qDebug().noquote() << "policy lists an unusable path:" << filePath;
            QFile::remove(path);
            return false;
        }
        if (normalised != filePath)
            entry.setFilePath(i, normalised);
    }
    if (releaseKeys.required) {
        placeChecked(layout.root(), layout.signaturePath());
        placeChecked(layout.root(), layout.policyPath());
    }

    softwareQueue.append(entry);
    return true;
}
