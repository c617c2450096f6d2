#pragma once

#include <QString>
#include <QStringList>

// Where the agent keeps its files. This is the one place that turns the install directory
// (g_installDir) into paths:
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
namespace InstallLayout {

// The agent's own directory of unfinished files, in the install directory and in each item's
// directory: a name that says whose it is, which no client folder is likely to carry.
constexpr char StagingDirName[] = "software_upgrade.staging";
// What earlier agents named it. Folders of that name are left alone now (a client may have
// its own), and no release may take the name.
constexpr char LegacyStagingDirName[] = ".staging";

// Whether `name`, an entry of the install directory, is an item's directory: the decimal
// form of a softwareId, as ItemDirs() spells it.
bool IsItemDirName(const QString &name);

// The install directory as Start set it. Releases, staging files and removals are walked
// below it without leaving it.
QString Root();

// As the settings store is given them; it normalises a path each time it opens one.
QString VersionConfigPath();
QString ResumeFilePath();

QString PolicyPath();
// A policy's signature is kept beside it.
QString SignaturePathFor(const QString &policy);

// The directory names of an item, and of a release, below the root.
QStringList ItemDirs(int softwareId);
QStringList ReleaseDirs(int softwareId, const QString &version);
QString ItemPath(int softwareId);
// A file of a release, by the path its policy gives; the download worker normalises it.
QString ReleaseFilePath(int softwareId, const QString &version, const QString &file);

QString BesideExecutable(const QString &name);

} // namespace InstallLayout
