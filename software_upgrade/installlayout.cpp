#include "installlayout.h"

#include "pathnormalise.h"

#include <QCoreApplication>

InstallLayout InstallLayout::FromArgument(const QString &installDir)
{
    return InstallLayout(NormaliseGivenPath(installDir));
}

bool InstallLayout::IsItemDirName(const QString &name)
{
    bool ok = false;
    const int id = name.toInt(&ok, 10);
    return ok && QString::number(id) == name;
}

QString InstallLayout::versionConfigPath() const
{
    return rootDir + "/" + "versionConfig.ini";
}

QString InstallLayout::resumeFilePath() const
{
    return rootDir + "/" + "breakconfig.ini";
}

QString InstallLayout::policyPath() const
{
    return NormaliseLocalPath(rootDir + "/" + "policy.json");
}

QString InstallLayout::SignaturePathFor(const QString &policy)
{
    return policy + ".sig";
}

QStringList InstallLayout::ReleaseDirs(int softwareId, const QString &version)
{
    return {QString::number(softwareId), version};
}

QString InstallLayout::itemPath(int softwareId) const
{
    return rootDir + "/" + QString::number(softwareId);
}

QString InstallLayout::releaseFilePath(int softwareId, const QString &version, const QString &file) const
{
    return itemPath(softwareId) + "/" + version + "/" + file;
}

QString InstallLayout::BesideExecutable(const QString &name)
{
    return NormaliseGivenPath(QCoreApplication::applicationDirPath() + "/" + name);
}
