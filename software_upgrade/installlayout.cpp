#include "installlayout.h"

#include "configmanager.h"
#include "pathrules.h"

#include <QCoreApplication>

namespace InstallLayout {

bool IsItemDirName(const QString &name)
{
    bool ok = false;
    const int id = name.toInt(&ok, 10);
    return ok && QString::number(id) == name;
}

QString Root()
{
    return g_installDir;
}

QString VersionConfigPath()
{
    return g_installDir + "/" + "versionConfig.ini";
}

QString ResumeFilePath()
{
    return g_installDir + "/" + "breakconfig.ini";
}

QString PolicyPath()
{
    return NormaliseLocalPath(g_installDir + "/" + "policy.json");
}

QString SignaturePathFor(const QString &policy)
{
    return policy + ".sig";
}

QStringList ItemDirs(int softwareId)
{
    return {QString::number(softwareId)};
}

QStringList ReleaseDirs(int softwareId, const QString &version)
{
    return {QString::number(softwareId), version};
}

QString ItemPath(int softwareId)
{
    return g_installDir + "/" + QString::number(softwareId);
}

QString ReleaseFilePath(int softwareId, const QString &version, const QString &file)
{
    return ItemPath(softwareId) + "/" + version + "/" + file;
}

QString BesideExecutable(const QString &name)
{
    // In the form the install directory is kept.
    return NormaliseGivenPath(QCoreApplication::applicationDirPath() + "/" + name);
}

} // namespace InstallLayout
