#include "installsandbox.h"

#include "configmanager.h"
#include "testenv.h"

#include <QDir>

bool InstallSandbox::setUp()
{
    if (!root.isValid())
        return false;
    install = root.filePath("install");
    outside = root.filePath("x");
    if (!QDir().mkpath(install) || !TestEnv::writeFile(outside + "/keep.txt", "sentinel"))
        return false;
    layout = InstallLayout(install);
    BuildConfigPaths(layout);
    return true;
}

QMap<QString, QByteArray> InstallSandbox::outsideInstall() const
{
    QMap<QString, QByteArray> files;
    for (const QString &file : TestEnv::listTree(root.path())) {
        // Paths are relative to the root; the slash keeps a sibling such as "install2" in the
        // result.
        if (!file.startsWith("install/"))
            files.insert(file, TestEnv::readFile(root.filePath(file)));
    }
    return files;
}
