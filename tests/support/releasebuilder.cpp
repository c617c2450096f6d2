/*
 * Turns plain arguments into the JSON objects and texts that the tests serve or store, and reads
 * the version file back for their checks. The readers rest on one another: status() and
 * owedReports() go through setting(), which picks the file, and on to iniValue(), which parses it
 * afresh. An empty install path means g_versionConfigPath, the file of the agent in this process.
 */
#include "releasebuilder.h"

#include "configmanager.h"
#include "inifile.h"

#include <QJsonDocument>
#include <QSettings>

namespace Releases {

QJsonObject offer(const QJsonValue &softwareId, const QJsonValue &version, const QString &type,
                  const QString &policyUrl, int id)
{
    return QJsonObject{{"softwareId", softwareId}, {"version", version}, {"versionType", type},
                       {"policyUrl", policyUrl}, {"id", id}, {"softwareTag", "tag"}};
}

QByteArray replyText(const QJsonArray &softwares, const QString &url, const QString &callbackUrl)
{
    const QJsonObject data{{"url", url}, {"callbackUrl", callbackUrl}, {"productId", 7},
                           {"softwares", softwares}};
    return QJsonDocument(QJsonObject{{"code", 0}, {"data", data}}).toJson();
}

QJsonArray fileList(const QStringList &paths, const QHash<QString, QByteArray> &md5)
{
    QJsonArray files;
    for (const QString &path : paths)
        files.append(QJsonObject{{"path", path}, {"md5", QString::fromLatin1(md5.value(path))}});
    return files;
}

QByteArray policyText(const QStringList &paths, const QJsonArray &actions)
{
    return QJsonDocument(QJsonObject{{"files", fileList(paths)}, {"actions", actions}}).toJson();
}

QJsonObject record(int softwareId, const QString &version, const QString &type, const QString &tag)
{
    return QJsonObject{{"softwareId", softwareId}, {"version", version}, {"versionType", type},
                       {"actions", QJsonArray()}, {"softwareTag", tag}};
}

QJsonObject installedOf(const QJsonArray &versions, const QJsonArray &current)
{
    // Without current versions the key is left out altogether, rather than stored as an empty
    // array.
    QJsonObject installed{{"versions", versions}};
    if (!current.isEmpty())
        installed.insert("currentversions", current);
    return installed;
}

QStringList recordKeys(const QJsonObject &installed)
{
    QStringList keys;
    for (const QJsonValue &value : installed.value("versions").toArray()) {
        const QJsonObject r = value.toObject();
        // Item 1 at version 1.0 gives "1/1.0", which seedInstalled() also uses as the release's
        // directory. A softwareId that is not a number reads as 0.
        keys << QString("%1/%2").arg(r.value("softwareId").toInt()).arg(r.value("version").toString());
    }
    return keys;
}

QVariant iniValue(const QString &file, const QString &key)
{
    // Read from the file every time: QSettings keeps what it read of a file and trusts it while
    // the size and time stamp look the same, and a record saved again within the same second
    // with an offset of as many digits (1605579, then 2097152) would read as the old one.
    return IniText::value(ReadIniFile(file), key);
}

QVariant setting(const QString &key, const QString &install)
{
    return iniValue(install.isEmpty() ? g_versionConfigPath : install + "/versionConfig.ini", key);
}

QString status(const QString &install)
{
    return setting("UpdateStatus/status", install).toString();
}

QList<int> owedReports(const QString &install)
{
    QList<int> ids;
    const QByteArray text = setting("pendingReports/reports", install).toString().toUtf8();
    // A missing key, or text that is not a JSON array, gives an empty list; an entry without a
    // numeric id counts as 0.
    for (const QJsonValue &value : QJsonDocument::fromJson(text).array())
        ids << value.toObject().value("releaseVersionId").toInt();
    return ids;
}

void owe(const QList<int> &releaseVersionIds)
{
    QJsonArray reports;
    for (int id : releaseVersionIds)
        reports.append(QJsonObject{{"productId", 7}, {"releaseVersionId", id}});
    // The temporary QSettings writes the file when it is destroyed at the end of this statement.
    // The stored list is replaced, not added to.
    QSettings(g_versionConfigPath, QSettings::IniFormat)
        .setValue("pendingReports/reports", QString::fromUtf8(QJsonDocument(reports).toJson()));
}

QByteArray reportBody(int releaseVersionId, int productId)
{
    // Spelled out by hand because bytes are compared: an indent of four spaces, the keys in
    // alphabetical order and a closing line break, as in QJsonDocument's indented form.
    return "{\n    \"productId\": " + QByteArray::number(productId) + ",\n    \"releaseVersionId\": "
           + QByteArray::number(releaseVersionId) + "\n}\n";
}

} // namespace Releases
