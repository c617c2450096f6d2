/*
 * Keeps the agent's lasting state in two ini files, the version file and the resume record of the
 * download. BuildConfigPaths must run first, since the calls below find the files through the
 * paths it sets. No values are cached: the ConfigManager getters read the file again, and writers
 * start from its present content. Changes to the version file pass through EditIniFile, and a
 * VersionConfigEdit lets several of them share one save. The resume record has a path of its own
 * through writeDown, which merges the given fields and replaces the file. Structured values are
 * stored as JSON text under a single key.
 */
#include "configmanager.h"

#include "atomicreplace.h"
#include "installlayout.h"
#include "pathnormalise.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

QString g_branch;

namespace {

// Shared by all the functions below and empty until BuildConfigPaths sets them.
QString installDir;
QString versionConfigPath;
QString breakConfigPath;

} // namespace

// Read-only names for other files. They are bound to the variables, not to copies, so they follow
// a later BuildConfigPaths.
const QString &g_versionConfigPath = versionConfigPath;
const QString &g_breakConfigPath = breakConfigPath;

// Calling it again points all later reads and writes at the new layout; nothing is moved.
void BuildConfigPaths(const InstallLayout &layout)
{
    installDir = layout.root();
    breakConfigPath = layout.resumeFilePath();
    versionConfigPath = layout.versionConfigPath();
}

QString GetInstallDir() { return installDir; }
QString GetBreakConfigPath() { return g_breakConfigPath; }

namespace {

// The getters of ConfigManager name these same entries as a separate group and key, so a renamed
// key has to change in both places, or a value is written under one name and read under another.
const char VersionKey[] = "versionManager/version";
const char ForceKey[] = "versionManager/force";
const char ForceVersionKey[] = "versionManager/forceVersion";
const char StatusKey[] = "UpdateStatus/status";
const char ReportsKey[] = "pendingReports/reports";
const char RemovalsKey[] = "pendingRemovals/trees";
const char UnrecordedKey[] = "pendingRemovals/unrecorded";

// `quietWhenMissing`: a value that is often absent logs nothing when it is.
QJsonDocument parseJson(const QVariant &value, bool quietWhenMissing)
{
    // An absent value becomes empty text, which is no valid JSON. Quiet or not, the caller gets a
    // null document, whose object() and array() are empty.
    const QString text = value.toString();
    if (quietWhenMissing && text.isEmpty())
        return QJsonDocument();
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    // Broken text is only logged; the caller sees it as an empty value.
    if (err.error != QJsonParseError::NoError)
        qDebug() << err.errorString();
    return doc;
}

QJsonDocument readJson(const QString &group, const QString &key, bool quietWhenMissing = false)
{
    return parseJson(ConfigManager::ReadValue(g_versionConfigPath, group, key), quietWhenMissing);
}

// Every number as a double. Qt 5 holds all JSON numbers so; Qt 6 keeps integers exact and
// would write one beyond 2^53 (9007199254740993) with other digits than Qt 5
// (9007199254740992). Made doubles, both write the same text for every number.
QJsonValue withDoubleNumbers(const QJsonValue &value)
{
    if (value.isDouble())
        return QJsonValue(value.toDouble());
    if (value.isArray()) {
        // The Qt containers are shared until written to, so the changes go to a copy and the
        // caller's value stays as it was.
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            array.replace(i, withDoubleNumbers(array.at(i)));
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = withDoubleNumbers(it.value());
        return object;
    }
    // Strings, booleans and null contain no numbers and pass through as they are.
    return value;
}

// The stored text of a JSON object or array.
QString jsonText(const QJsonValue &value)
{
    const QJsonValue stored = withDoubleNumbers(value);
    // A QJsonDocument holds only an array or an object. Any other value would be stored as an
    // empty object, since toObject() returns one for it.
    const QJsonDocument document = stored.isArray() ? QJsonDocument(stored.toArray())
                                                    : QJsonDocument(stored.toObject());
    return QString::fromUtf8(document.toJson(QJsonDocument::Indented));
}

// A list the agent keeps only while it holds something: no key at all when it is empty, so
// that the version file only carries it while there is something in it.
QVariant listValue(const QJsonArray &list)
{
    // The invalid QVariant is what makes the key disappear; the text of an empty array would keep
    // it in the file.
    return list.isEmpty() ? QVariant() : QVariant(jsonText(list));
}

// Every value, its key given as "group/key", in one save of the file. An invalid value
// removes its key.
void writeKeys(const QString &path, const ConfigManager::KeyValues &values)
{
    EditIniFile(NormaliseLocalPath(path), [&](IniText::Map &keys) {
        for (const auto &kv : values)
            IniText::set(keys, kv.first, kv.second);
    });
}

// The resume record. A kill loses nothing that a sync would have kept: the new text is in
// the system's cache the moment the rename returns. A power cut may lose the record, or
// leave it ahead of the file's bytes, which were not synced either; the file's digest
// catches that before the release is recorded.
void writeDown(const ConfigManager::KeyValues &values)
{
    const QString path = NormaliseLocalPath(g_breakConfigPath);
    // Read first so that the fields not given survive: saving only startpos keeps the version,
    // file name, state and softwareId already there.
    IniText::Map record = ReadIniFile(path);
    for (const auto &kv : values)
        record.insert("down/" + kv.first, kv.second);
    ReplaceIniFile(path, record);
}

} // namespace

QJsonObject VersionConfigEdit::softwareVersion() const
{
    // Reads the map being edited, not the file, so a value set earlier in the same edit is already
    // seen.
    return parseJson(IniText::value(keys, VersionKey), false).object();
}

void VersionConfigEdit::setSoftwareVersion(const QJsonObject &installed)
{
    // Unlike the lists below, an empty object is stored as text and its key stays.
    IniText::set(keys, VersionKey, jsonText(installed));
}

QJsonArray VersionConfigEdit::pendingReports() const
{
    // Quiet because the key is absent whenever the list is empty, which is the usual case and no
    // error.
    return parseJson(IniText::value(keys, ReportsKey), true).array();
}

void VersionConfigEdit::setPendingReports(const QJsonArray &reports)
{
    IniText::set(keys, ReportsKey, listValue(reports));
}

QJsonArray VersionConfigEdit::releaseRemovals() const
{
    return parseJson(IniText::value(keys, RemovalsKey), true).array();
}

void VersionConfigEdit::setReleaseRemovals(const QJsonArray &removals)
{
    IniText::set(keys, RemovalsKey, listValue(removals));
}

QJsonArray VersionConfigEdit::unrecordedReleases() const
{
    return parseJson(IniText::value(keys, UnrecordedKey), true).array();
}

void VersionConfigEdit::setUnrecordedReleases(const QJsonArray &releases)
{
    IniText::set(keys, UnrecordedKey, listValue(releases));
}

QJsonObject VersionConfigEdit::needforceVersion() const
{
    return parseJson(IniText::value(keys, ForceVersionKey), false).object();
}

void VersionConfigEdit::setNeedforceVersion(const QJsonObject &record)
{
    IniText::set(keys, ForceVersionKey, jsonText(record));
}

void VersionConfigEdit::setForce(bool force)
{
    IniText::set(keys, ForceKey, force);
}

QString VersionConfigEdit::updateStatus() const
{
    return IniText::value(keys, StatusKey).toString();
}

void VersionConfigEdit::setUpdateStatus(const QString &status)
{
    IniText::set(keys, StatusKey, status);
}

void VersionConfigEdit::setValue(const QString &groupKey, const QVariant &value)
{
    // Takes the whole "group/key", where ConfigManager::WriteValue takes the two apart.
    IniText::set(keys, groupKey, value);
}

// All that `change` sets goes into one save. The edit object lives only for the duration of the
// call, so `change` must not keep a reference to it. The result is the one EditIniFile gives.
bool ConfigManager::EditVersionConfig(const std::function<void(VersionConfigEdit &)> &change)
{
    return EditIniFile(NormaliseLocalPath(g_versionConfigPath), [&](IniText::Map &keys) {
        VersionConfigEdit edit(keys);
        change(edit);
    });
}

QVariant ConfigManager::ReadValue(const QString &path, const QString &group, const QString &key)
{
    // Each call reads the file anew, so two calls in a row may see two different saves. An absent
    // key gives a value that converts to empty text, 0 or false.
    return IniText::value(ReadIniFile(NormaliseLocalPath(path)), QString("%1/%2").arg(group, key));
}

void ConfigManager::WriteValue(const QString &path, const QString &group, const QString &key,
                               const QVariant &value)
{
    WriteValues(path, group, {{key, value}});
}

void ConfigManager::WriteValues(const QString &path, const QString &group, const KeyValues &values)
{
    KeyValues keys;
    // Group "URL" and key "url" become "URL/url". The keys are collected first so that the whole
    // group is written in one save.
    for (const auto &kv : values)
        keys.append({group + "/" + kv.first, kv.second});
    writeKeys(path, keys);
}

QString ConfigManager::GetUrl() { return ReadValue(g_versionConfigPath, "URL", "url").toString(); }

bool ConfigManager::SetUrl(const QString &url)
{
    WriteValue(g_versionConfigPath, "URL", "url", url);
    return true;
}

QString ConfigManager::GetCallbackUrl()
{
    // The key is called "url" here as in GetUrl; only the group keeps the two addresses apart.
    return ReadValue(g_versionConfigPath, "callbackUrl", "url").toString();
}

bool ConfigManager::SetCallbackUrl(const QString &url)
{
    WriteValue(g_versionConfigPath, "callbackUrl", "url", url);
    return true;
}

QJsonObject ConfigManager::GetsoftwareVersion() { return readJson("versionManager", "version").object(); }

bool ConfigManager::SetsoftwareVersion(const QJsonObject &versions)
{
    EditVersionConfig([&](VersionConfigEdit &edit) { edit.setSoftwareVersion(versions); });
    return true;
}

QJsonArray ConfigManager::GetPendingReports()
{
    return readJson("pendingReports", "reports", true).array();
}

bool ConfigManager::SetPendingReports(const QJsonArray &reports)
{
    EditVersionConfig([&](VersionConfigEdit &edit) { edit.setPendingReports(reports); });
    return true;
}

bool ConfigManager::SetsoftwareVersionAndPendingReports(const QJsonObject &versions, const QJsonArray &reports)
{
    // One edit for both values: with two saves, a kill between them could leave the installed
    // releases changed without the reports that go with them.
    EditVersionConfig([&](VersionConfigEdit &edit) {
        edit.setSoftwareVersion(versions);
        edit.setPendingReports(reports);
    });
    return true;
}

QJsonArray ConfigManager::GetReleaseRemovals()
{
    return readJson("pendingRemovals", "trees", true).array();
}

bool ConfigManager::SetReleaseRemovals(const QJsonArray &removals)
{
    EditVersionConfig([&](VersionConfigEdit &edit) { edit.setReleaseRemovals(removals); });
    return true;
}

QJsonArray ConfigManager::GetUnrecordedReleases()
{
    return readJson("pendingRemovals", "unrecorded", true).array();
}

bool ConfigManager::GetForce()
{
    // False when the key is absent. A value that comes back as text converts too: "false", "0" and
    // empty text are false.
    return ReadValue(g_versionConfigPath, "versionManager", "force").toBool();
}

bool ConfigManager::SetForce(bool force)
{
    EditVersionConfig([&](VersionConfigEdit &edit) { edit.setForce(force); });
    return true;
}

QJsonObject ConfigManager::GetNeedforceVersion()
{
    return readJson("versionManager", "forceVersion").object();
}

bool ConfigManager::SetNeedforceVersion(const QJsonObject &record)
{
    EditVersionConfig([&](VersionConfigEdit &edit) { edit.setNeedforceVersion(record); });
    return true;
}

QString ConfigManager::GetUpdateStatus()
{
    return ReadValue(g_versionConfigPath, "UpdateStatus", "status").toString();
}

bool ConfigManager::SetUpdateStatus(const QString &status)
{
    EditVersionConfig([&](VersionConfigEdit &edit) { edit.setUpdateStatus(status); });
    return true;
}

ResumeRecord ConfigManager::GetDownRecord()
{
    // One read for all the fields, so they belong to the same save. Without a record the numbers
    // are 0 and the texts empty, which callers see as no file in progress.
    const IniText::Map record = ReadIniFile(NormaliseLocalPath(g_breakConfigPath));
    ResumeRecord down;
    down.softwareId = record.value("down/softwareId").toInt();
    down.version = record.value("down/version").toString();
    down.fileName = record.value("down/fileName").toString();
    down.state = record.value("down/state").toString();
    // The stored key is all lower case, unlike the field's name. The 64-bit conversion keeps
    // positions beyond 4 GiB.
    down.startPos = record.value("down/startpos").toULongLong();
    return down;
}

bool ConfigManager::SetDownStartPos(quint64 startPos)
{
    // Moves only the position; the record goes on naming the same file and state.
    writeDown({{"startpos", startPos}});
    return true;
}

bool ConfigManager::SetDownRecord(const QString &version, const QString &fileName,
                                  const QString &state, quint64 startPos, int softwareId)
{
    // Sets every field that GetDownRecord reads, so nothing of the previous file's record is left
    // to mix with the new one.
    writeDown({{"version", version},
               {"fileName", fileName},
               {"state", state},
               {"startpos", startPos},
               {"softwareId", softwareId}});
    return true;
}

bool ConfigManager::SetDownResult(quint64 startPos, const QString &state)
{
    // The version, file name and softwareId stay from the last SetDownRecord, so that call has to
    // come first for the same file.
    writeDown({{"startpos", startPos}, {"state", state}});
    return true;
}

void ConfigManager::RemoveDownRecord()
{
    // Takes the ".new" file as well, which may hold an earlier record after a swap. The next
    // GetDownRecord then finds nothing.
    RemoveReplacedFile(NormaliseLocalPath(g_breakConfigPath));
}
