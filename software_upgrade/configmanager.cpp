/*
 * Keeps the agent's persistent state in two INI files and gives the rest of the program typed
 * access to it. Values of the version file come in through ReadValue and go out through writeKeys;
 * lists and objects are stored there as JSON text, made by jsonText and parsed again by readJson.
 * The resume record takes its own path through readDown and writeDown, which replace the whole
 * file. Nothing is cached between calls: the shared state is the global paths, so BuildConfigPaths
 * has to run before any call that uses them.
 */
#include "configmanager.h"

#include "atomicreplace.h"
#include "installlayout.h"
#include "pathrules.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

QString g_installDir;
QString g_branch;
QString g_versionConfigPath;
QString g_breakConfigPath;

// Both callers set g_installDir first. Until this has run the two paths are empty strings, and the
// accessors below would work on an empty path. Changing g_installDir later has no effect on them
// without another call.
void BuildConfigPaths()
{
    g_breakConfigPath = InstallLayout::ResumeFilePath();
    g_versionConfigPath = InstallLayout::VersionConfigPath();
}

QString GetInstallDir() { return g_installDir; }
QString GetBranch() { return g_branch; }
QString GetBreakConfigPath() { return g_breakConfigPath; }

namespace {

// `quietWhenMissing`: a value that is often absent logs nothing when it is.
QJsonDocument readJson(const QString &group, const QString &key, bool quietWhenMissing = false)
{
    // An absent key comes back as an invalid QVariant, whose toString() is empty. Parsing empty
    // text is an error, so without quietWhenMissing each read of an absent value logs a line.
    const QString text = ConfigManager::ReadValue(g_versionConfigPath, group, key).toString();
    if (quietWhenMissing && text.isEmpty())
        return QJsonDocument();
    QJsonParseError err;
    // On a parse error the document is null, and its object() and array() are empty. Callers
    // therefore get an empty container for absent, malformed or wrongly shaped text alike, and
    // cannot tell these apart.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError)
        qDebug() << err.errorString();
    return doc;
}

// Every number as a double. Qt 5 holds all JSON numbers so; Qt 6 keeps integers exact and
// would write one beyond 2^53 (9007199254740993) with other digits than Qt 5
// (9007199254740992). Made doubles, both write the same text for every number.
QJsonValue withDoubleNumbers(const QJsonValue &value)
{
    if (value.isDouble())
        return QJsonValue(value.toDouble());
    // Numbers can sit at any depth, so containers are walked recursively. toArray() and toObject()
    // give copies: the changed copy has to be returned, and the caller's value stays as it was.
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            array.replace(i, withDoubleNumbers(array.at(i)));
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        // it.value() is a reference into the object, so assigning to it replaces the member in
        // place; the keys do not change while the loop runs.
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = withDoubleNumbers(it.value());
        return object;
    }
    return value;
}

// The stored text of a JSON object or array.
QString jsonText(const QJsonValue &value)
{
    const QJsonValue stored = withDoubleNumbers(value);
    // QJsonDocument holds only an array or an object at its top. A bare string or number would
    // fall to toObject() and be stored as an empty object, so callers pass containers only.
    const QJsonDocument document = stored.isArray() ? QJsonDocument(stored.toArray())
                                                    : QJsonDocument(stored.toObject());
    return QString::fromUtf8(document.toJson(QJsonDocument::Indented));
}

// Every value, its key given as "group/key", in one save of the file. An invalid value
// removes its key.
void writeKeys(const QString &path, const ConfigManager::KeyValues &values)
{
    IniFile settings(NormaliseLocalPath(path));
    // Values are applied in list order, so of two entries with the same key the later one wins. An
    // empty string is still a valid QVariant and is stored; only a default-constructed one removes
    // the key.
    for (const auto &kv : values) {
        if (kv.second.isValid())
            settings.setValue(kv.first, kv.second);
        else
            settings.remove(kv.first);
    }
    // The destructor saves the file (atomically, through a temporary file) before we return.
}

// The resume record. A kill loses nothing that a sync would have kept: the new text is in
// the system's cache the moment the rename returns. A power cut may lose the record, or
// leave it ahead of the file's bytes, which were not synced either; the file's digest
// catches that before the release is recorded.
QVariant readDown(const QString &key)
{
    return ReadIniFile(NormaliseLocalPath(g_breakConfigPath)).value("down/" + key);
}

void writeDown(const ConfigManager::KeyValues &values)
{
    const QString path = NormaliseLocalPath(g_breakConfigPath);
    // The file is replaced as a whole, so the fields not being written must be read first and
    // carried over. After SetDownResult(500, "success"), for example, startpos and state are new
    // while version, fileName and softwareId stay as they were.
    IniText::Map record = ReadIniFile(path);
    for (const auto &kv : values)
        record.insert("down/" + kv.first, kv.second);
    ReplaceIniFile(path, record);
}

} // namespace

QVariant ConfigManager::ReadValue(const QString &path, const QString &group, const QString &key)
{
    const IniFile settings(NormaliseLocalPath(path));
    // The two-argument arg() substitutes both markers in one pass, so a "%2" inside the group name
    // would not be taken for a marker. An absent key gives an invalid QVariant, which the typed
    // getters turn into an empty string, 0 or false.
    return settings.value(QString("%1/%2").arg(group, key), QVariant());
}

void ConfigManager::WriteValue(const QString &path, const QString &group, const QString &key,
                               const QVariant &value)
{
    WriteValues(path, group, {{key, value}});
}

void ConfigManager::WriteValues(const QString &path, const QString &group, const KeyValues &values)
{
    KeyValues keys;
    // Group "URL" with key "url" becomes "URL/url", the form writeKeys expects. Its rule for
    // invalid values holds here too: passing one removes the key.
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
    WriteValue(g_versionConfigPath, "versionManager", "version", jsonText(versions));
    return true;
}

QJsonArray ConfigManager::GetPendingReports()
{
    return readJson("pendingReports", "reports", true).array();
}

namespace {

// The stored list of owed reports: none at all when nothing is owed, so that the version
// file only carries the key while there is something in it.
QVariant pendingReportsValue(const QJsonArray &reports)
{
    return reports.isEmpty() ? QVariant() : QVariant(jsonText(reports));
}

} // namespace

bool ConfigManager::SetPendingReports(const QJsonArray &reports)
{
    writeKeys(g_versionConfigPath, {{"pendingReports/reports", pendingReportsValue(reports)}});
    return true;
}

bool ConfigManager::SetsoftwareVersionAndPendingReports(const QJsonObject &versions, const QJsonArray &reports)
{
    writeKeys(g_versionConfigPath, {{"versionManager/version", jsonText(versions)},
                                    {"pendingReports/reports", pendingReportsValue(reports)}});
    return true;
}

QJsonArray ConfigManager::GetReleaseRemovals()
{
    return readJson("pendingRemovals", "trees", true).array();
}

namespace {

// For an empty list the invalid QVariant tells writeKeys to remove the key. GetReleaseRemovals
// then finds no text and returns an empty array without logging.
QVariant removalsValue(const QJsonArray &removals)
{
    return removals.isEmpty() ? QVariant() : QVariant(jsonText(removals));
}

} // namespace

bool ConfigManager::SetReleaseRemovals(const QJsonArray &removals)
{
    writeKeys(g_versionConfigPath, {{"pendingRemovals/trees", removalsValue(removals)}});
    return true;
}

bool ConfigManager::SetsoftwareVersionAndReleaseRemovals(const QJsonObject &versions, const QJsonArray &removals)
{
    writeKeys(g_versionConfigPath, {{"versionManager/version", jsonText(versions)},
                                    {"pendingRemovals/trees", removalsValue(removals)}});
    return true;
}

bool ConfigManager::SetsoftwareVersionAndPendingReports(const QJsonObject &versions, const QJsonArray &reports,
                                                        const QJsonArray &removals)
{
    writeKeys(g_versionConfigPath, {{"versionManager/version", jsonText(versions)},
                                    {"pendingReports/reports", jsonText(reports)},
                                    {"pendingRemovals/trees", removalsValue(removals)}});
    return true;
}

bool ConfigManager::GetForce()
{
    // Absent reads as false, so force is off until something sets it.
    return ReadValue(g_versionConfigPath, "versionManager", "force").toBool();
}

bool ConfigManager::SetForce(bool force)
{
    WriteValue(g_versionConfigPath, "versionManager", "force", force);
    return true;
}

QJsonObject ConfigManager::GetNeedforceVersion()
{
    return readJson("versionManager", "forceVersion").object();
}

bool ConfigManager::SetNeedforceVersion(const QJsonObject &record)
{
    WriteValue(g_versionConfigPath, "versionManager", "forceVersion", jsonText(record));
    return true;
}

QString ConfigManager::GetUpdateStatus()
{
    return ReadValue(g_versionConfigPath, "UpdateStatus", "status").toString();
}

bool ConfigManager::SetUpdateStatus(const QString &status)
{
    WriteValue(g_versionConfigPath, "UpdateStatus", "status", status);
    return true;
}

ConfigManager::DownRecord ConfigManager::GetDownRecord()
{
    // One read serves all five fields, so they come from the same save; calling the single getters
    // in turn could mix two saves. The keys carry the "down/" prefix here because this bypasses
    // readDown, and they must match what writeDown stores, including the lower-case "startpos".
    const IniText::Map record = ReadIniFile(NormaliseLocalPath(g_breakConfigPath));
    DownRecord down;
    down.softwareId = record.value("down/softwareId").toInt();
    down.version = record.value("down/version").toString();
    down.fileName = record.value("down/fileName").toString();
    down.state = record.value("down/state").toString();
    down.startPos = record.value("down/startpos").toULongLong();
    return down;
}

int ConfigManager::GetDownSoftwareId()
{
    return readDown("softwareId").toInt();
}

bool ConfigManager::SetDownSoftwareId(int softwareId)
{
    writeDown({{"softwareId", softwareId}});
    return true;
}

QString ConfigManager::GetDownVersion()
{
    return readDown("version").toString();
}

bool ConfigManager::SetDownVersion(const QString &version)
{
    writeDown({{"version", version}});
    return true;
}

QString ConfigManager::GetDownFileName()
{
    return readDown("fileName").toString();
}

bool ConfigManager::SetDownFileName(const QString &fileName)
{
    writeDown({{"fileName", fileName}});
    return true;
}

QString ConfigManager::GetDownState()
{
    return readDown("state").toString();
}

bool ConfigManager::SetDownState(const QString &state)
{
    writeDown({{"state", state}});
    return true;
}

quint64 ConfigManager::GetDownStartPos()
{
    return readDown("startpos").toULongLong();
}

bool ConfigManager::SetDownStartPos(quint64 startPos)
{
    writeDown({{"startpos", startPos}});
    return true;
}

bool ConfigManager::SetDownRecord(const QString &version, const QString &fileName,
                                  const QString &state, quint64 startPos, int softwareId)
{
    // These are all the fields GetDownRecord reads, so nothing of the previous file's record
    // survives into the new attempt.
    writeDown({{"version", version},
               {"fileName", fileName},
               {"state", state},
               {"startpos", startPos},
               {"softwareId", softwareId}});
    return true;
}

bool ConfigManager::SetDownResult(quint64 startPos, const QString &state)
{
    // Version, file name and software id are left alone, so the result belongs to whatever file
    // the last SetDownRecord named.
    writeDown({{"startpos", startPos}, {"state", state}});
    return true;
}

void ConfigManager::RemoveDownRecord()
{
    RemoveReplacedFile(NormaliseLocalPath(g_breakConfigPath));
}

QByteArray ConfigManager::GetCustomization()
{
    const QString path = InstallLayout::BesideExecutable("config.ini");
    IniFile settings(path);
    settings.beginGroup("customization");
    // childKeys() lists the keys directly inside the open group, without the group's name, which
    // is why ReadValue below is given the group again.
    const QStringList keys = settings.childKeys();
    settings.endGroup();

    QJsonObject object;
    const QString branch = g_branch;
    for (const QString &key : keys) {
        const QString value = ReadValue(path, "customization", key).toString();
        // Empty values and values equal to the branch are left out. With branch "beta" and the
        // keys a=beta, b= and c=x, the result is an object holding only c.
        if (value.isEmpty() || value == branch)
            continue;
        object.insert(key, value);
    }
    // An empty result, rather than the text of an empty object, lets the version query leave out
    // its customization parameter.
    if (object.isEmpty())
        return QByteArray();
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

qint64 ConfigManager::GetMaxBytesPerSecond()
{
    const QString path = InstallLayout::BesideExecutable("config.ini");
    const QString text = ReadValue(path, "download", "maxBytesPerSecond").toString().trimmed();
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // Absent or blank text is silent, and so is "0", which parses and means no cap. "-5" parses
    // but is negative, while "1.5" and numbers too large for 64 bits do not parse: these are
    // logged, and the line below returns 0 for them.
    if (!text.isEmpty() && (!ok || value < 0))
        qDebug().noquote() << "config.ini: maxBytesPerSecond is no whole number of bytes; downloads are not capped";
    return ok && value > 0 ? value : 0;
}
