/*
 * Builds and dismantles the manager under test on top of the sandbox, and drives it through one
 * update cycle at a time. The probe holds a reference to the manager, so the two are made and
 * dropped as a pair, the probe made last and dropped first. runCycle() recognises the end of a
 * cycle by the status word in the version file, which it blanks beforehand.
 */
#include "managerfixture.h"

#include "configmanager.h"
#include "logcapture.h"
#include "releasebuilder.h"
#include "stdoutcapture.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QtTest>

#include <optional>

void ManagerFixture::setUpManager()
{
    setUpSandbox();
    // A failed QVERIFY in setUpSandbox() returns from that function alone, so the failure has to
    // be looked up here before a manager is started on a half-made sandbox.
    if (QTest::currentTestFailed())
        return;
    install = sandbox->install;
    outside = sandbox->outside;
    startManager();
}

void ManagerFixture::tearDownManager()
{
    // Some cases name the install directory relative to the working directory.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    stopManager();
    tearDownSandbox();
}

void ManagerFixture::startManager()
{
    stopManager();
    manager = std::make_unique<CVersionManager>();
    probe = std::make_unique<VersionManagerProbe>(*manager);
    probe->useLayout(sandbox->layout);
}

void ManagerFixture::stopManager()
{
    probe.reset();
    manager.reset();
}

void ManagerFixture::seedInstalled(const QJsonObject &installed,
                                   const std::function<QByteArray(const QString &release)> &payloadOf)
{
    if (!installed.isEmpty())
        ConfigManager::SetsoftwareVersion(installed);
    for (const QString &release : Releases::recordKeys(installed))
        QVERIFY(TestEnv::writeFile(install + "/" + release + "/f.txt", payloadOf ? payloadOf(release) : "payload"));
}

QString ManagerFixture::runCycle(bool first, QStringList *log)
{
    StdoutCapture capture;
    // Inside the stdout capture, which takes the log over too.
    std::optional<LogCapture> messages;
    if (log)
        messages.emplace();
    // Without this, the word left by the cycle before would end the wait at once.
    ConfigManager::SetUpdateStatus(QString());
    if (first)
        manager->Start("main", 7, install, "prod");
    else
        probe->tick();
    const QStringList ends{"success", "download_error", "policy_download_error"};
    const bool ended = QTest::qWaitFor([&] { return ends.contains(Releases::status()); }, 30000);
    if (log)
        *log = messages->messages();
    capture.take();
    return ended ? Releases::status() : "not ended: " + Releases::status();
}
