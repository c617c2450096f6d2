#pragma once

#include "cversionmanager.h"
#include "sandboxfixture.h"
#include "versionmanagerprobe.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// What the tests of whole update steps start from: a manager on a fresh install sandbox,
// a local HTTP server for the service, policies, files and callbacks, and a probe on the
// manager. A test class derives from it, calls setUpManager() from init() and
// tearDownManager() from cleanup().
class ManagerFixture : public SandboxFixture
{
protected:
    // Fails the running test (QVERIFY) when the sandbox or the server cannot be had.
    void setUpManager();
    void tearDownManager();
    // A manager and probe on the install directory as it is; the old ones go first, as
    // after a kill and a restart of the agent.
    void startManager();
    void stopManager();
    // Stores the installed-versions object and gives every record one file on disk,
    // <id>/<version>/f.txt, holding payloadOf("<id>/<version>"), or "payload" without it.
    // Runs the manager's first update cycle (Start on the install directory, for product 7)
    // or its next (a timer tick) until it ends, with stdout captured, and returns the status
    // it ended with ("not ended: ..." after 30 s). `log` gets what the cycle logged.
    QString runCycle(bool first, QStringList *log = nullptr);
    void seedInstalled(const QJsonObject &installed,
                       const std::function<QByteArray(const QString &release)> &payloadOf = nullptr);

    QString install;
    QString outside; // beside the install directory: nothing may ever touch it
    std::unique_ptr<CVersionManager> manager;
    std::unique_ptr<VersionManagerProbe> probe;
};
