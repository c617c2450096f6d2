// Version-service replies from a hostile or broken service. Each input meets the same
// install directory: installed releases (forced ones among them), releases in use, real
// release directories with links that lead out, and records someone else wrote with
// versions that must never become paths. Beside the install directory lies a sentinel
// tree that no reply may touch.

#include "fuzzsupport.h"

#include "configmanager.h"
#include "installlayout.h"
#include "pathrules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QSettings>

namespace {

QJsonObject record(int softwareId, const QString &version, const QString &type, const QString &tag)
{
    return QJsonObject{{"softwareId", softwareId}, {"version", version}, {"versionType", type},
                       {"softwareTag", tag}, {"actions", QJsonArray()}};
}

QJsonObject current(int softwareId, const QString &version)
{
    return QJsonObject{{"softwareId", softwareId}, {"version", version}};
}

const QJsonObject &seedInstalled()
{
    static const QJsonObject installed{
        {"versions",
         QJsonArray{
             QJsonObject{{"softwareId", 1}, {"version", "1.0.0"}, {"versionType", "force"},
                         {"softwareTag", "core"},
                         {"actions", QJsonArray{QJsonObject{{"type", "run"}, {"command", "setup.exe /quiet"}}}}},
             record(1, "0.9.0", "", "core"),
             record(2, "2.3", "normal", "plugins"),
             record(3, "5.1", "force", "docs"),
             record(5, "1.0", "", "linked"),
             // Written by someone else. As paths these would name the sentinel and the
             // install directory itself.
             record(0, "../../sentinel", "", "stray"),
             record(4, "..", "force", "stray"),
         }},
        {"currentversions",
         QJsonArray{current(1, "1.0.0"), current(2, "2.3"), current(5, "1.0"), current(0, "../../sentinel")}},
    };
    return installed;
}

struct Fixture
{
    QString parent = Fuzz::scratchDirectory("fuzz_reply");
    QString install;
    QString sentinel;
    QMap<QString, QString> sentinelTree;
    QSet<QString> seedRecords;
    mutable bool sentinelDamaged = false;

    Fixture()
    {
        install = parent + "/install";
        sentinel = parent + "/sentinel";
        buildSentinel();
        sentinelTree = Fuzz::snapshotTree(sentinel);
        for (const QJsonValue &value : seedInstalled().value("versions").toArray())
            seedRecords.insert(QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
    }

    void buildSentinel()
    {
        QDir(sentinel).removeRecursively();
        for (const QString &name : QStringList{"keep.txt", "sub/deep.txt", "1/1.0.0/bin/core.dll", "0/keep.txt"}) {
            QDir().mkpath(QFileInfo(sentinel + "/" + name).path());
            Fuzz::writeFile(sentinel + "/" + name, "sentinel " + name.toUtf8());
        }
    }

    // Puts the install directory back as every input expects to find it. The version file
    // stays and is cleared through the settings class, so its cache never serves a stale
    // copy.
    void reset()
    {
        const auto flags = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
        // Only after a broken property, when the replay test goes on with the next input.
        if (sentinelDamaged) {
            buildSentinel();
            sentinelDamaged = false;
        }
        for (const QFileInfo &entry : QDir(parent).entryInfoList(flags)) {
            if (entry.fileName() == "install" || entry.fileName() == "sentinel")
                continue;
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }

        QDir().mkpath(install);
        for (const QFileInfo &entry : QDir(install).entryInfoList(flags)) {
            if (entry.fileName() == "versionConfig.ini")
                continue;
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
        for (const QString &name : QStringList{"1/1.0.0/bin/core.dll", "1/1.0.0/readme.txt", "1/0.9.0/old.dll",
                                    "2/2.3/plugin.dat", "3/5.1/manual.pdf", "5/1.0/data.bin",
                                    "6/9.9/unlisted.txt", "0/0.1/data.bin", "4/4.0/data.bin"}) {
            QDir().mkpath(QFileInfo(install + "/" + name).path());
            Fuzz::writeFile(install + "/" + name, name.toUtf8());
        }
        // Links inside a release: removing the release must remove the links, never what
        // they lead to.
        QFile::link("../../../sentinel", install + "/5/1.0/shared");
        QFile::link(sentinel + "/keep.txt", install + "/5/1.0/keep.txt");

        QSettings settings(g_versionConfigPath, QSettings::IniFormat);
        settings.clear();
        settings.setValue("URL/url", "http://127.0.0.1:9/release-version/product");
        settings.setValue("callbackUrl/url", "http://127.0.0.1:9/release-version/callback");
        settings.setValue("versionManager/version",
                          QString::fromUtf8(QJsonDocument(seedInstalled()).toJson(QJsonDocument::Indented)));
        settings.setValue("versionManager/force", false);
        settings.setValue("versionManager/forceVersion",
                          QString::fromUtf8(QJsonDocument(QJsonObject{{"softwareId", QJsonArray{3}}})
                                                .toJson(QJsonDocument::Indented)));
        settings.setValue("UpdateStatus/status", "success");
        settings.sync();
    }

    void check(const VersionManagerProbe &probe) const
    {
        const auto flags = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
        const QStringList beside = QDir(parent).entryList(flags, QDir::Name);
        FUZZ_CHECK(beside == (QStringList{"install", "sentinel"}),
                   "entries beside the install directory: " + beside.join(", "));
        FUZZ_CHECK(QFileInfo(install).isDir() && !QFileInfo(install).isSymLink(),
                   "install directory gone");
        sentinelDamaged = Fuzz::snapshotTree(sentinel) != sentinelTree;
        FUZZ_CHECK(!sentinelDamaged, "sentinel tree changed");

        // Reply handling only ever removes records, and never touches the releases in use.
        const QJsonObject installed = ConfigManager::GetsoftwareVersion();
        FUZZ_CHECK(installed.value("currentversions") == seedInstalled().value("currentversions"),
                   "currentversions changed");
        for (const QJsonValue &value : installed.value("versions").toArray()) {
            const QString text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
            FUZZ_CHECK(seedRecords.contains(text), "version record appeared: " + text);
        }

        for (const QJsonValue &value : probe.pending()) {
            const QString version = value.toObject().value("version").toString();
            FUZZ_CHECK(IsSafeVersion(version), "pending release with unusable version: " + Fuzz::quoted(version));
            FUZZ_CHECK(Fuzz::isStrictlyInside(Fuzz::osView(install + "/0/" + version), install + "/0"),
                       "pending release version leads out of its item: " + Fuzz::quoted(version));
        }
    }
};

} // namespace

int FuzzReply(const uint8_t *data, size_t size)
{
    Fixture &f = Fuzz::fixture<Fixture>();
    const InstallLayout layout(f.install);
    BuildConfigPaths(layout);
    f.reset();

    // A manager per input: the policy request a reply may start is dropped with it before
    // the event loop ever runs, and the next input finds the manager idle.
    CVersionManager manager;
    VersionManagerProbe probe(manager);
    probe.useLayout(layout);
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    Fuzz::touch(QJsonDocument::fromJson(text.toUtf8()).object());
    probe.handleReply(text);
    f.check(probe);
    probe.clearWorkLists();
    return 0;
}
