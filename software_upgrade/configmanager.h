#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QVariant>

#include "inifile.h"
#include "resumerecord.h"

#include <functional>

class InstallLayout;

// Process-wide values, set once by CVersionManager::Start before the event loop runs.
extern QString g_branch;
// The settings store's two files, as BuildConfigPaths set them; read only.
extern const QString &g_versionConfigPath;
extern const QString &g_breakConfigPath;

// Points the settings store at the two settings files of `layout`, and at no other install
// directory until it is called again: Start calls it with the agent's layout.
void BuildConfigPaths(const InstallLayout &layout);
// The root of the layout the store was given.
QString GetInstallDir();
QString GetBreakConfigPath();

class VersionConfigEdit;

// The two INI files of the install directory, in the text of IniFile. Every call opens the
// file afresh and releases it at once, so changes made by the client between two calls are
// seen. versionConfig.ini, shared with the client, is changed only under the settings class's
// lock, which the client honours, read again under it, and saved synced (EditIniFile): what the
// client wrote before, keys of its own and `currentversions` inside the installed-versions
// object alike, is kept. breakconfig.ini, the agent's own and rewritten for every chunk
// received, is replaced whole without a sync (ReplaceIniFile).
class ConfigManager : public QObject
{
    Q_OBJECT
public:
    using KeyValues = QList<QPair<QString, QVariant>>;

    static QVariant ReadValue(const QString &path, const QString &group, const QString &key);
    static void WriteValue(const QString &path, const QString &group, const QString &key,
                           const QVariant &value);
    // Several keys of one group in a single save of the file, so a crash leaves either
    // all of them or none.
    static void WriteValues(const QString &path, const QString &group, const KeyValues &values);

    static QString GetUrl();
    static bool SetUrl(const QString &url);
    static QString GetCallbackUrl();
    static bool SetCallbackUrl(const QString &url);
    static QJsonObject GetsoftwareVersion();
    static bool SetsoftwareVersion(const QJsonObject &versions);
    // Installation reports not yet answered by the callback host, oldest first: each a
    // {productId, releaseVersionId} object. With none owed the key is not in the file.
    static QJsonArray GetPendingReports();
    static bool SetPendingReports(const QJsonArray &reports);
    // The installed-versions object and the pending reports in one save of the file, so a
    // release is never recorded without the report it is owed.
    static bool SetsoftwareVersionAndPendingReports(const QJsonObject &versions, const QJsonArray &reports);
    // Release trees whose records are gone and which are still to be removed, in the order
    // they were listed: {"softwareId", "version"} names a release directory, {"softwareId",
    // "keep": [versions]} an item's directory without the releases it names. An empty list
    // leaves no key behind.
    static QJsonArray GetReleaseRemovals();
    static bool SetReleaseRemovals(const QJsonArray &removals);
    // Releases whose version directory the agent made for a fetch and has not recorded, each
    // a {"softwareId", "version"} object: listed before the directory is made, and dropped in
    // the save that records the release. What such a directory holds is the agent's; it goes
    // once its release is neither recorded nor asked for.
    static QJsonArray GetUnrecordedReleases();
    static bool GetForce();
    static bool SetForce(bool force);
    static QJsonObject GetNeedforceVersion();
    static bool SetNeedforceVersion(const QJsonObject &record);
    static QString GetUpdateStatus();
    static bool SetUpdateStatus(const QString &status);

    // The whole resume record, from one read of the file.
    static ResumeRecord GetDownRecord();
    // The offset reached, the rest of the record as it is.
    static bool SetDownStartPos(quint64 startPos);
    // The record an attempt starts with, written in one save.
    static bool SetDownRecord(const QString &version, const QString &fileName, const QString &state,
                              quint64 startPos, int softwareId);
    // The end of an attempt: final offset and state in one save.
    static bool SetDownResult(quint64 startPos, const QString &state);
    // No file is under way: the record goes.
    static void RemoveDownRecord();

    // A change of versionConfig.ini that depends on what the file holds: `change` gets the
    // file as it is under the lock and changes it there, and the file is saved before the
    // lock is released. `change` must not wait for anything (the network, a sync, a large
    // tree): the client's own saves wait for the lock meanwhile.
    static bool EditVersionConfig(const std::function<void(VersionConfigEdit &)> &change);
};

// The agent's keys of versionConfig.ini, as ConfigManager::EditVersionConfig read them, to be
// changed in place. Each getter reads as its ConfigManager namesake does.
class VersionConfigEdit
{
public:
    explicit VersionConfigEdit(IniText::Map &keys) : keys(keys) {}

    QJsonObject softwareVersion() const;
    void setSoftwareVersion(const QJsonObject &installed);
    QJsonArray pendingReports() const;
    void setPendingReports(const QJsonArray &reports);
    QJsonArray releaseRemovals() const;
    void setReleaseRemovals(const QJsonArray &removals);
    QJsonArray unrecordedReleases() const;
    void setUnrecordedReleases(const QJsonArray &releases);
    QJsonObject needforceVersion() const;
    void setNeedforceVersion(const QJsonObject &record);
    void setForce(bool force);
    QString updateStatus() const;
    void setUpdateStatus(const QString &status);
    void setValue(const QString &groupKey, const QVariant &value);

private:
    IniText::Map &keys;
};
