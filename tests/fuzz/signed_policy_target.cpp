// A signed policy.json and its signature from a hostile or broken release host, for an agent
// that has release keys. The input's first line is the body of policy.json.sig, the rest the
// policy. The agent must take a policy only when the signature is one of its keys' over
// exactly those bytes and the policy names the offered release; what it takes must pass
// every check a policy passes.
//
// The seeds are signed with the keys whose 32-byte seeds are all 0x01 and all 0x02.

#include "fuzzsupport.h"

#include "configmanager.h"
#include "installlayout.h"
#include "releasesigning.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace {

struct Fixture
{
    QString install = Fuzz::scratchDirectory("fuzz_signed_policy") + "/install";
    // The manager is only used for its analysis step, which starts no request.
    CVersionManager *manager = new CVersionManager;
    QList<ReleaseSigner> signers{ReleaseSigner::fromSeed(QByteArray(32, '\x01')),
                                 ReleaseSigner::fromSeed(QByteArray(32, '\x02'))};

    Fixture()
    {
        QDir().mkpath(install);
        VersionManagerProbe(*manager).setReleaseKeys({signers.at(0).publicKey(), signers.at(1).publicKey()});
    }
};

} // namespace

int FuzzSignedPolicy(const uint8_t *data, size_t size)
{
    Fixture &f = Fuzz::fixture<Fixture>();
    BuildConfigPaths(InstallLayout(f.install));
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int lineEnd = input.indexOf('\n');
    const QByteArray signature = lineEnd < 0 ? input : input.left(lineEnd);
    const QByteArray bytes = lineEnd < 0 ? QByteArray() : input.mid(lineEnd + 1);
    const QString policyPath = f.install + "/policy.json";
    Fuzz::writeFile(policyPath, bytes);
    Fuzz::writeFile(policyPath + ".sig", signature);

    VersionManagerProbe probe(*f.manager);
    probe.useLayout(InstallLayout(f.install));
    const bool accepted = probe.analysisPolicy(policyPath, Fuzz::policyRelease());

    if (!accepted) {
        FUZZ_CHECK(probe.queue().isEmpty(), "refused policy still queued");
        FUZZ_CHECK(!QFile::exists(policyPath), "refused policy left on disk");
    } else {
        // Ed25519 signatures are deterministic: the one accepted is the one a key makes.
        const QByteArray decoded = QByteArray::fromBase64(signature.trimmed());
        FUZZ_CHECK(decoded == f.signers.at(0).sign(bytes) || decoded == f.signers.at(1).sign(bytes),
                   "accepted a policy no key signed");
        const QJsonObject policy = QJsonDocument::fromJson(bytes).object();
        Fuzz::touch(policy);
        FUZZ_CHECK(policy.value("softwareId") == Fuzz::policyRelease().value("softwareId")
                       && policy.value("version") == Fuzz::policyRelease().value("version"),
                   "accepted a policy for another release");
        FUZZ_CHECK(probe.queue().size() == 1, "accepted policy queued more than once");
        Fuzz::checkQueuedPolicy(policy, probe.queue().value(0), f.install);
    }

    QFile::remove(policyPath + ".sig");
    probe.clearWorkLists();
    return 0;
}
