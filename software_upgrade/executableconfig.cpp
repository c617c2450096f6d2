#include "executableconfig.h"

#include "inifile.h"
#include "installlayout.h"
#include "pathnormalise.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariant>

namespace {

QString configPath()
{
    return InstallLayout::BesideExecutable("config.ini");
}

QVariant readValue(const QString &path, const QString &group, const QString &key)
{
    return IniText::value(ReadIniFile(NormaliseLocalPath(path)), group + "/" + key);
}

} // namespace

namespace ExecutableConfig {

QByteArray GetCustomization(const QString &branch)
{
    const QString path = configPath();
    IniFile settings(path);
    settings.beginGroup("customization");
    const QStringList keys = settings.childKeys();
    settings.endGroup();

    QJsonObject object;
    for (const QString &key : keys) {
        const QString value = readValue(path, "customization", key).toString();
        if (value.isEmpty() || value == branch)
            continue;
        object.insert(key, value);
    }
    if (object.isEmpty())
        return QByteArray();
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

qint64 GetMaxBytesPerSecond()
{
    const QString text = readValue(configPath(), "download", "maxBytesPerSecond").toString().trimmed();
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!text.isEmpty() && (!ok || value < 0))
        qDebug().noquote() << "config.ini: maxBytesPerSecond is no whole number of bytes; downloads are not capped";
    return ok && value > 0 ? value : 0;
}

int GetFilesInFlight()
{
    const QString text = readValue(configPath(), "download", "filesInFlight").toString().trimmed();
    bool ok = false;
    const int value = text.toInt(&ok);
    if (text.isEmpty())
        return 0;
    if (!ok || value < 1 || value > MaxFilesInFlight) {
        qDebug().noquote() << QString("config.ini: filesInFlight is no whole number from 1 to %1; one file at a time")
                                  .arg(MaxFilesInFlight);
        return 1;
    }
    return value;
}

} // namespace ExecutableConfig
