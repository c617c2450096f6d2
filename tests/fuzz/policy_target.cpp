// policy.json from a hostile or broken release host. Every file a policy lists is later
// written to {install}/{softwareId}/{version}/{path}; whatever the policy says, that path
// must stay inside the release directory.

#include "fuzzsupport.h"

#include "configmanager.h"
#include "installlayout.h"
#include "pathrules.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariantMap>

const QJsonObject &Fuzz::policyRelease()
{
    static const QJsonObject entry{
        {"url", "http://127.0.0.1:9/releases/7/1.4.0/policy.json"},
        {"version", "1.4.0"},
        {"versionType", "force"},
        {"productId", 3},
        {"id", 701},
        {"softwareId", 7},
        {"softwareTag", "core"},
    };
    return entry;
}

namespace {

const QStringList &overwrittenKeys()
{
    static const QStringList keys{"url", "version", "versionType", "productId",
                                  "releaseVersionId", "softwareId", "softwareTag"};
    return keys;
}

struct Fixture
{
    QString install = Fuzz::scratchDirectory("fuzz_policy") + "/install";
    // The manager is only used for its analysis step, which starts no request.
    CVersionManager *manager = new CVersionManager;

    Fixture() { QDir().mkpath(install); }
};

// The policy with each file's path in the form the analysis installs it under.
QJsonObject normalisedPaths(QJsonObject policy)
{
    if (!policy.value("files").isArray())
        return policy;
    QJsonArray files = policy.value("files").toArray();
    bool changed = false;
    for (int i = 0; i < files.size(); ++i) {
        QJsonObject file = files.at(i).toObject();
        const QString path = file.value("path").toString();
        if (NormaliseGivenPath(path) != path) {
            file.insert("path", NormaliseGivenPath(path));
            files.replace(i, file);
            changed = true;
        }
    }
    if (changed)
        policy.insert("files", files);
    return policy;
}

// The target path the queue step hands to the file worker, normalised as the worker does.
QString localPath(const QString &install, const QJsonObject &entry, const QString &path)
{
    const QString joined = install + "/" + QString::number(entry.value("softwareId").toInt()) + "/"
                           + entry.value("version").toString() + "/" + path;
    return NormaliseLocalPath(joined);
}

} // namespace

void Fuzz::checkQueuedPolicy(const QJsonObject &policy, const QJsonObject &entry, const QString &install)
{
    FUZZ_CHECK(entry.value("url") == QJsonValue(QString("http://127.0.0.1:9/releases/7/1.4.0/")), "base address");
    FUZZ_CHECK(entry.value("version") == policyRelease().value("version"), "version");
    FUZZ_CHECK(entry.value("versionType") == policyRelease().value("versionType"), "versionType");
    FUZZ_CHECK(entry.value("productId") == policyRelease().value("productId"), "productId");
    FUZZ_CHECK(entry.value("releaseVersionId") == policyRelease().value("id"), "releaseVersionId");
    FUZZ_CHECK(entry.value("softwareId") == policyRelease().value("softwareId"), "softwareId");
    FUZZ_CHECK(entry.value("softwareTag") == policyRelease().value("softwareTag"), "softwareTag");
    // Everything else of the policy travels unchanged, but for the file paths, which are
    // kept in the form they are installed under. Compared by walking both objects: Qt
    // cannot look up a key that holds a NUL, though it keeps it.
    QVariantMap policyRest = normalisedPaths(policy).toVariantMap();
    QVariantMap entryRest = entry.toVariantMap();
    for (const QString &key : overwrittenKeys()) {
        policyRest.remove(key);
        entryRest.remove(key);
    }
    FUZZ_CHECK(policyRest == entryRest, "other policy keys changed");

    const QString releaseDir = install + "/7/1.4.0";
    for (const QJsonValue &file : entry.value("files").toArray()) {
        const QString path = file.toObject().value("path").toString();
        const QString local = localPath(install, entry, path);
        FUZZ_CHECK(Fuzz::isStrictlyInside(local, releaseDir), "file leads out of its release: " + Fuzz::quoted(path));
        FUZZ_CHECK(Fuzz::isStrictlyInside(Fuzz::osView(local), releaseDir),
                   "file leads out of its release once the name ends at NUL: " + Fuzz::quoted(path));
        // The agent runs on Windows too, where "C:" names a drive and "name:x" a stream,
        // trailing dots and spaces are dropped, and device names open devices.
        FUZZ_CHECK(!local.mid(releaseDir.size()).contains(':'),
                   "file names a drive or a stream: " + Fuzz::quoted(path));
        for (const QString &segment : local.mid(releaseDir.size() + 1).split('/'))
            FUZZ_CHECK(IsPortableName(segment), "file has a name Windows reads differently: " + Fuzz::quoted(path));
    }
}

int FuzzPolicy(const uint8_t *data, size_t size)
{
    Fixture &f = Fuzz::fixture<Fixture>();
    const InstallLayout layout(f.install);
    BuildConfigPaths(layout);
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString policyPath = f.install + "/policy.json";
    Fuzz::writeFile(policyPath, bytes);

    // Parsed once here: Qt leaks on every parse of an object with a repeated key.
    const QJsonObject policy = QJsonDocument::fromJson(bytes).object();
    Fuzz::touch(policy);

    VersionManagerProbe probe(*f.manager);
    probe.useLayout(layout);
    const bool accepted = probe.analysisPolicy(policyPath, Fuzz::policyRelease());

    if (!accepted) {
        FUZZ_CHECK(probe.queue().isEmpty(), "rejected policy still queued");
        FUZZ_CHECK(!QFile::exists(policyPath), "rejected policy left on disk");
    } else {
        FUZZ_CHECK(probe.queue().size() == 1, "accepted policy queued more than once");
        Fuzz::checkQueuedPolicy(policy, probe.queue().value(0), f.install);
    }

    probe.clearWorkLists();
    return 0;
}
