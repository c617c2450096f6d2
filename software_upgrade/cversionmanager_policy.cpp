// The policy step: fetch each pending release's policy.json (and, when the agent has release
// keys, its signature) and turn it into a software queue entry, retrying failed fetches up
// to the limit.

#include "cversionmanager.h"

#include "configmanager.h"
#include "download/downloadhttp.h"
#include "download/stagedtarget.h"
#include "installlayout.h"
#include "pathrules.h"
#include "policysignature.h"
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
QString fetchedPath(const QString &path, bool signedOnly)
{
    return signedOnly ? StagedTarget::stagedPathFor(InstallLayout::Root(), path) : path;
}

QString fetchedSignaturePath()
{
    return fetchedPath(InstallLayout::SignaturePathFor(InstallLayout::PolicyPath()), true);
}

QString signatureProblem(const QByteArray &policy, const ReleaseKeys &keys)
{
    QByteArray signature;
    if (!readWhole(fetchedSignaturePath(), signature))
        return "its signature cannot be read";
    return PolicySignatureProblem(policy, signature, keys);
}

// The checked policy, or its signature, from its staging name to its own.
void placeChecked(const QString &path)
{
    StagedTarget staged;
    QString why;
    if (!staged.setTarget(InstallLayout::Root(), path, why) || !staged.commitStaged(why))
        qDebug().noquote() << "cannot put" << path << "in place:" << why;
}

// A policy the agent will not use goes, with its signature; the caller fetches it again.
bool refused(const QString &policyPath, const QJsonObject &release, const QString &why)
{
    qDebug().noquote() << "policy" << release.value("url").toString() << "refused:" << why;
    QFile::remove(policyPath);
    QFile::remove(fetchedSignaturePath());
    return false;
}

} // namespace

bool CVersionManager::DownloadPolicy(const QString &address)
{
    const QString path = InstallLayout::PolicyPath();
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
    const QString address = pendingReleases.first().toObject().value("url").toString() + ".sig";
    const FileJob job = FileJob()
                            .setPath(InstallLayout::SignaturePathFor(InstallLayout::PolicyPath()))
                            .setFileAddress(address)
                            .setMaxSize(SignatureSizeLimit)
                            .setKeepStaged(true);
    policyWorker->Init(job, 0, false);
}

// A failed attempt, at the policy or at its signature, fetches the policy again.
void CVersionManager::FetchPolicyAgain()
{
    if (fetchingSignature)
        DownloadPolicy(pendingReleases.first().toObject().value("url").toString());
    else
        policyWorker->Restart(false);
}

void CVersionManager::DownloadState(int state)
{
    if (policyRetryCount == RetryLimit) {
        ConfigManager::SetUpdateStatus(UpdateStatus::PolicyDownloadError);
        pendingReleases = QJsonArray();
        softwareQueue.clear();
        return;
    }
    if (pendingReleases.isEmpty())
        return;

    QString path = fetchedPath(InstallLayout::PolicyPath(), releaseKeys.required);
    if (state == Attempt::Complete) {
        // With no usable key there is nothing to check a signature against: the policy is
        // refused as it is.
        if (!releaseKeys.keys.isEmpty() && !fetchingSignature) {
            DownloadPolicySignature();
            return;
        }
        QJsonObject release = pendingReleases.first().toObject();
        if (!analysisPolicy(path, release)) {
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
            DownloadPolicy(pendingReleases.first().toObject().value("url").toString());
        }
    } else if (state == Attempt::Broken || state == Attempt::Failed) {
        ++policyRetryCount;
        QFile::remove(path);
        FetchPolicyAgain();
    }
}

bool CVersionManager::analysisPolicy(QString &path, QJsonObject &release)
{
    QByteArray bytes;
    if (!readWhole(path, bytes)) {
        QFile::remove(path);
        return false;
    }
    // The bytes verified are the bytes parsed: the file is read once.
    if (releaseKeys.required) {
        if (releaseKeys.keys.isEmpty())
            return refused(path, release, "no release key is usable");
        const QString problem = signatureProblem(bytes, releaseKeys.keys);
        if (!problem.isEmpty())
            return refused(path, release, problem);
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qDebug().noquote() << parseError.errorString();
        QFile::remove(path);
        return false;
    }

    QJsonObject entry = document.object();
    if (releaseKeys.required) {
        QString problem = PolicyReleaseProblem(entry, release.value("softwareId").toInt(),
                                               release.value("version").toString());
        if (problem.isEmpty())
            problem = PolicyFilesProblem(entry);
        if (!problem.isEmpty())
            return refused(path, release, problem);
    }
    // Every file path is joined below the release directory, in the form it is installed
    // under (bin\core.dll as bin/core.dll); one that could lead out of it, or that
    // Windows would read as another name, makes the whole policy unusable.
    QJsonArray files = entry.value("files").toArray();
    bool normalisedAny = false;
    for (int i = 0; i < files.size(); ++i) {
        QJsonObject file = files.at(i).toObject();
        const QString filePath = file.value("path").toString();
        const QString normalised = NormalisePolicyPath(filePath);
        if (!IsSafeRelativePath(normalised)) {
            qDebug().noquote() << "policy lists an unusable path:" << filePath;
            QFile::remove(path);
            return false;
        }
        if (normalised != filePath) {
            file.insert("path", normalised);
            files.replace(i, file);
            normalisedAny = true;
        }
    }
    if (normalisedAny)
        entry.insert("files", files);
    if (releaseKeys.required) {
        placeChecked(InstallLayout::SignaturePathFor(InstallLayout::PolicyPath()));
        placeChecked(InstallLayout::PolicyPath());
    }

    const QString url = release.value("url").toString();
    entry.insert("url", url.left(url.lastIndexOf('/') + 1));
    entry.insert("version", release.value("version").toString());
    entry.insert("versionType", release.value("versionType").toString());
    entry.insert("productId", release.value("productId").toInt());
    entry.insert("releaseVersionId", release.value("id").toInt());
    entry.insert("softwareId", release.value("softwareId").toInt());
    entry.insert("softwareTag", release.value("softwareTag").toString());
    softwareQueue.append(entry);
    return true;
}
