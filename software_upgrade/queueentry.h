#pragma once

#include "recordfield.h"

class PendingRelease;

// One file a policy lists: an entry of its "files".
class PolicyFile
{
public:
    static Parsed<PolicyFile> parse(const QJsonValue &value);

    // Below the release directory, '/'-separated.
    const QString &path() const { return filePath; }
    const QString &md5() const { return md5Hex; }
    const QString &sha256() const { return sha256Hex; }
    // Its length in bytes, as the policy gives it; -1 where it gives no number.
    double size() const { return bytes; }
    // The patches the policy offers for it, as it lists them (FileJob::policyPatches reads them).
    QJsonArray patches() const { return source.value(QLatin1String("patches")).toArray(); }

    const QJsonObject &object() const { return source; }

private:
    QJsonObject source;
    QString filePath;
    QString md5Hex;
    QString sha256Hex;
    double bytes = -1;
};

// A release whose policy is in and whose files are still to be fetched: the policy's object
// with the release's fields added, an entry of the software queue. Its file list is held once
// and shrinks in place as files are taken off it. Its release version is "releaseVersionId".
class QueueEntry : public ReleaseIdentity
{
public:
    QueueEntry() = default;
    // `policy` as fetched (its paths made safe), for `release`.
    static QueueEntry fromPolicy(QJsonObject policy, const PendingRelease &release);
    static Parsed<QueueEntry> parse(const QJsonValue &value);

    // The address the policy's file paths are below ("url"): its policy's, up to the last '/'.
    const QString &baseAddress() const { return base; }
    // What the client does once the release is installed, as the policy says.
    QJsonArray actions() const { return source.value(QLatin1String("actions")).toArray(); }

    // The files not taken yet, in the policy's order.
    int fileCount() const { return files.size(); }
    PolicyFile file(int i) const { return PolicyFile::parse(files.at(i)).view; }
    // The index of the file at `path`; -1 when none is.
    int indexOf(const QString &path) const;
    // Take the i-th file off the list.
    QJsonObject takeFile(int i);
    void moveFileToFront(int i);
    void setFilePath(int i, const QString &path);

    // The entry as the queue has always kept it.
    QJsonObject object() const;

private:
    QJsonObject source; // without "files" where that is a list: `files` holds it
    bool listed = false;
    QJsonArray files;
    QString base;
};
