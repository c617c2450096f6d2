#pragma once

#include "installlayout.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// A temporary install directory for in-process tests of the agent, with the settings store
// pointed at it, and a sentinel tree beside it that nothing may touch:
// "install/12/../../x" lands exactly there.
class InstallSandbox
{
public:
    // False when the directories cannot be made.
    bool setUp();

    QString path() const { return root.path(); }
    // Every file of the sandbox outside the install directory, with its content: the
    // sentinel tree, and whatever landed beside the install directory.
    QMap<QString, QByteArray> outsideInstall() const;
    QString install;
    QString outside;
    // Of `install`, for a manager that works in it without being started.
    InstallLayout layout;

private:
    QTemporaryDir root;
};
