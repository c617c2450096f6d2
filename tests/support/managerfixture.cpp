#include "managerfixture.h"

#include <QCoreApplication>
#include <QDir>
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
