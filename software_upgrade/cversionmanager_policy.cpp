// The policy step: fetch each pending release's policy.json and turn it into a software
// queue entry, retrying failed fetches up to the limit.

#include "cversionmanager.h"

#include "configmanager.h"
#include "download/downloadhttp.h"
#include "pathrules.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// A policy lists file names and digests; one larger than this is no policy, and a host
// that sends more is cut off rather than allowed to fill the disk.
constexpr qint64 PolicySizeLimit = 16 * 1024 * 1024;

QString policyPath()
{
    return ReplaceAll(ReplaceAll(g_installDir + "/" + "policy.json", "//", "/"), "\\", "/");
}

} // namespace

bool CVersionManager::DownloadPolicy(const QString &address)
{
    const QString path = policyPath();
    if (QFile::exists(path))
        QFile::remove(path);
    QJsonObject job{{"path", path}, {"url", address}, {"md5", ""}, {"maxSize", PolicySizeLimit}, {"root", g_installDir}};
    policyWorker->Init(job, 0, false);
    return true;
}

void CVersionManager::DownloadState(int state)
{
    if (policyRetryCount == RetryLimit) {
        ConfigManager::SetUpdateStatus("policy_download_error");
        pendingReleases = QJsonArray();
        softwareQueue.clear();
        return;
    }
    if (pendingReleases.isEmpty())
        return;

    QString path = policyPath();
    if (state == 1) {
        QJsonObject release = pendingReleases.first().toObject();
        if (!analysisPolicy(path, release)) {
            ++policyRetryCount;
            policyWorker->Restart(false);
            return;
        }
        policyRetryCount = 0;
        pendingReleases.removeFirst();
        if (pendingReleases.isEmpty() && !softwareQueue.isEmpty()) {
            ConfigManager::SetUpdateStatus("Updating");
            DownloadNextSoftware();
        } else {
            DownloadPolicy(pendingReleases.first().toObject().value("url").toString());
        }
    } else if (state == 0 || state == -1) {
        ++policyRetryCount;
        QFile::remove(path);
        policyWorker->Restart(false);
    }
}

bool CVersionManager::analysisPolicy(QString &path, QJsonObject &release)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QFile::remove(path);
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qDebug().noquote() << parseError.errorString();
        QFile::remove(path);
        return false;
    }

    QJsonObject entry = document.object();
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
