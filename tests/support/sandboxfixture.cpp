/*
 * Makes the sandbox, then the server, stopping at the first failure, and drops them in reverse.
 */
#include "sandboxfixture.h"

#include <QtTest>

void SandboxFixture::setUpSandbox()
{
    sandbox = std::make_unique<InstallSandbox>();
    QVERIFY(sandbox->setUp());
    server = std::make_unique<FakeHttpServer>();
    QVERIFY(server->listen());
}

void SandboxFixture::tearDownSandbox()
{
    server.reset();
    sandbox.reset();
}
