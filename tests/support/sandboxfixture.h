#pragma once

#include "fakehttpserver.h"
#include "installsandbox.h"

#include <QObject>

#include <memory>

// What the tests of one part of the agent against a host start from: a fresh install sandbox,
// with the agent's paths pointed at it, and a local HTTP server. A test class derives from it,
// calls setUpSandbox() from init() and tearDownSandbox() from cleanup(). Tests of whole update
// steps take ManagerFixture, which adds a manager.
class SandboxFixture : public QObject
{
protected:
    // Fails the running test (QVERIFY) when the sandbox or the server cannot be had.
    void setUpSandbox();
    void tearDownSandbox();

    std::unique_ptr<InstallSandbox> sandbox;
    std::unique_ptr<FakeHttpServer> server;
};
