// Prints what the agent keeps in one of its INI files, read by the settings store's own
// reader, so that a script looking into an install directory (the crash soak, an operator)
// sees the values exactly as the agent does:
//
//   agent_settings <ini-file>          a JSON object, "group/key": value; {} for no file
//   agent_settings --progress-lag-bound
//                                      the most the resume record's offset may lag the
//                                      bytes on disk, in bytes, as this build promises

#include "configmanager.h"
#include "download/downloadhttp.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QTextStream out(stdout);
    if (args == QStringList{"--progress-lag-bound"}) {
        out << downloadhttp::MaxProgressLag << "\n";
        return 0;
    }
    if (args.size() != 1 || args.first().startsWith("--")) {
        QTextStream(stderr) << "usage: agent_settings <ini-file> | --progress-lag-bound\n";
        return 2;
    }
    IniFile settings(args.first());
    QJsonObject values;
    for (const QString &key : settings.allKeys())
        values.insert(key, QJsonValue::fromVariant(settings.value(key)));
    out << QJsonDocument(values).toJson(QJsonDocument::Compact) << "\n";
    return settings.status() == QSettings::NoError ? 0 : 1;
}
