#pragma once

#include <QString>
#include <QStringList>

// Where the agent keeps its files. An InstallLayout is the one place that turns the install
// directory into paths; Start makes the agent's from the install directory argument, and
// hands it to what works in the install directory. Tests make their own.
//
//   versionConfig.ini             settings shared with the client
//   breakconfig.ini               the resume record of the file in flight
//   policy.json, policy.json.sig  the policy being read, and its signature (with release
//                                 keys, only once verified: staged until then)
//   <softwareId>/                 an item: its releases, one directory each
//   <softwareId>/<version>/       a release: the files its policy lists, by their paths
//   software_upgrade.staging/, <softwareId>/software_upgrade.staging/
//                                 unfinished files (laid out by StagedTarget)
//   software_upgrade.lock         the instance lock (InstanceLock)
//
// and beside the executable: config.ini and release-keys.txt, which the operator writes.
//
// Everything else in the install directory is the client's. The agent enters no directory
// there but an item's (a decimal softwareId), and in an item's directory it touches only its
// own staging directory and the version directories of releases.
class InstallLayout
{
public:
    // The agent's own directory of unfinished files, in the install directory and in each
    // item's directory: a name that says whose it is, which no client folder is likely to carry.
    static constexpr char StagingDirName[] = "software_upgrade.staging";
    // What earlier agents named it. Folders of that name are left alone now (a client may
    // have its own), and no release may take the name.
    static constexpr char LegacyStagingDirName[] = ".staging";

    // No install directory: the agent before Start.
    InstallLayout() = default;
    // The install directory as the client names it (the third argument), in the form the
    // agent keeps it (NormaliseGivenPath).
    static InstallLayout FromArgument(const QString &installDir);
    // `root` as it is written.
    explicit InstallLayout(const QString &root) : rootDir(root) {}

    // The install directory. Releases, staging files and removals are walked below it
    // without leaving it.
    const QString &root() const { return rootDir; }

    // As the settings store is given them; it normalises a path each time it opens one. A
    // root ending in "/" gives a "//" here.
    QString versionConfigPath() const;
    QString resumeFilePath() const;

    QString policyPath() const;
    QString signaturePath() const { return SignaturePathFor(policyPath()); }
    // A policy's signature is kept beside it.
    static QString SignaturePathFor(const QString &policy);

    QString itemPath(int softwareId) const;
    // A file of a release, by the path its policy gives; the download worker normalises it.
    QString releaseFilePath(int softwareId, const QString &version, const QString &file) const;

    // Whether `name`, an entry of the install directory, is an item's directory: the decimal
    // form of a softwareId.
    static bool IsItemDirName(const QString &name);
    // The directory names of a release below the root.
    static QStringList ReleaseDirs(int softwareId, const QString &version);

    // A file beside the executable, in the form a given path is kept.
    static QString BesideExecutable(const QString &name);

private:
    QString rootDir;
};
