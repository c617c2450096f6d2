#pragma once

#include "filedigests.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class QJsonArray;
class QJsonValue;

// A patch that makes a job's file from an installed file: where it is fetched from, its own
// size and SHA-256, and the installed file (by size and digests) it applies to.
struct FilePatch
{
    QString address;
    FileIdentity patch;
    FileIdentity source;
};

// One file for a download worker to fetch: the job the manager builds and the worker takes.
// It crosses as the JSON object of JobKey's keys (toJson), and is read back once where the
// worker receives it (parse). A key that is missing reads as "none": an empty string, a
// size of -1, no patches.
class FileJob
{
public:
    // The job in `json`. What is missing that a job needs, or is there with the wrong type,
    // goes to `problems`, one phrase each; the rest of the job is read as it is.
    static FileJob parse(const QJsonObject &json, QStringList *problems = nullptr);
    QJsonObject toJson() const;

    // A job's "patches", or a policy's list of a file's patches, which has the same keys.
    static QVector<FilePatch> parsePatches(const QJsonArray &list, QStringList *problems = nullptr);
    // A policy's list of a file's patches, each fetched from `addressOf` its "path"; a patch for
    // which that gives no address is left out.
    static QVector<FilePatch> policyPatches(const QJsonArray &list,
                                            const std::function<QString(const QString &path)> &addressOf);
    // A whole number of bytes, or -1 when `value` gives none.
    static qint64 byteCount(const QJsonValue &value);
    static qint64 byteCount(double value);

    // The local file to write, and the address its bytes come from.
    QString path() const { return targetPath; }
    QString fileAddress() const { return address; }
    // What the finished file must be: its digests (empty: not checked) and size (-1: not known).
    QString md5() const { return want.md5; }
    QString sha256() const { return want.sha256; }
    qint64 size() const { return want.size; }
    FileIdentity identity() const { return want; }
    // Bounds the length of a file whose size is not known; -1: no bound.
    qint64 maxSize() const { return sizeBound; }
    // The file may not grow beyond this: its size, else its positive bound; -1 means none.
    qint64 sizeLimit() const { return want.size >= 0 ? want.size : (sizeBound > 0 ? sizeBound : -1); }
    // The patches the job offers; hasPatches() is false when it offers no list at all.
    const QVector<FilePatch> &patches() const { return patchList; }
    bool hasPatches() const { return patchesGiven; }
    // The release and the policy's path of the file, which the resume record names it by; a
    // job for no release file (the policy, its signature) has none.
    bool hasSoftwareId() const { return softwareIdGiven; }
    int softwareId() const { return id; }
    QString version() const { return releaseVersion; }
    QString file() const { return releaseFile; }
    // True: the checked file stays under its staging name for the caller to check further.
    bool keepStaged() const { return staysStaged; }
    bool isEmpty() const { return targetPath.isEmpty() && address.isEmpty(); }

    FileJob &setPath(const QString &path);
    FileJob &setFileAddress(const QString &url);
    FileJob &setMd5(const QString &md5);
    FileJob &setSha256(const QString &sha256);
    FileJob &setSize(qint64 bytes);
    FileJob &setMaxSize(qint64 bytes);
    FileJob &setPatches(const QVector<FilePatch> &patches);
    FileJob &setRelease(int softwareId, const QString &version, const QString &file);
    FileJob &setKeepStaged(bool keep);

private:
    QString targetPath;
    QString address;
    FileIdentity want;
    qint64 sizeBound = -1;
    QVector<FilePatch> patchList;
    bool patchesGiven = false;
    bool softwareIdGiven = false;
    int id = 0;
    QString releaseVersion;
    QString releaseFile;
    bool staysStaged = false;
};
