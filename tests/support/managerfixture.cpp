#include "managerfixture.h"

#include "configmanager.h"
#include "releasebuilder.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QtTest>

void ManagerFixture::setUpManager()
{
    sandbox = std::make_unique<InstallSandbox>();
    QVERIFY(sandbox->setUp());
    install = sandbox->install;
    outside = sandbox->outside;
    server = std::make_unique<FakeHttpServer>();
    QVERIFY(server->listen());
    startManager();
}

void ManagerFixture::tearDownManager()
{
    // Some cases name the install directory relative to the working directory.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    stopManager();
    server.reset();
    sandbox.reset();
}

void ManagerFixture::startManager()
{
    stopManager();
    manager = std::make_unique<CVersionManager>();
    probe = std::make_unique<VersionManagerProbe>(*manager);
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
