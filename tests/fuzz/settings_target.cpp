// The settings store's JSON values and INI files as someone else may have left them: the
// parent client writes the version file too, and a crash or a full disk can leave anything.
// Each input is used twice: as the stored text of the three JSON values, and as a whole INI
// file read by every typed getter.

#include "fuzzsupport.h"

#include "configmanager.h"
#include "installlayout.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

namespace {

struct Fixture
{
    QString install = Fuzz::scratchDirectory("fuzz_settings") + "/install";
    // The settings class keeps parsed files and trusts one whose size and time are
    // unchanged; every raw file gets a time of its own so it is always read afresh.
    qint64 stamp = 1000000000;

    Fixture() { QDir().mkpath(install); }

    void writeRaw(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        file.write(bytes);
        file.flush();
        file.setFileTime(QDateTime::fromSecsSinceEpoch(++stamp, Qt::UTC), QFileDevice::FileModificationTime);
    }
};

// What the settings class made of a raw file, walked in instrumented code (see Fuzz::touch).
void touchSettings(const QString &path)
{
    static volatile int sink = 0;
    const IniFile settings(path);
    for (const QString &key : settings.allKeys()) {
        // A line such as "=x" gives an empty key, which the settings class refuses to read.
        if (key.isEmpty())
            continue;
        const QVariant value = settings.value(key);
        sink = sink + int(value.userType() & 0xff) + (key.contains('/') ? 1 : 0);
        switch (value.userType()) {
        case QMetaType::QString:
            Fuzz::touch(QJsonDocument::fromJson(value.toString().toUtf8()).object());
            break;
        case QMetaType::QStringList:
            sink = sink + value.toStringList().size();
            break;
        case QMetaType::QByteArray:
            sink = sink + 2;
            break;
        default:
            sink = sink + 3;
            break;
        }
    }
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

int FuzzSettings(const uint8_t *data, size_t size)
{
    Fixture &f = Fuzz::fixture<Fixture>();
    BuildConfigPaths(InstallLayout(f.install));
    QFile::remove(g_versionConfigPath);
    QFile::remove(g_breakConfigPath);

    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString text = QString::fromUtf8(bytes);

    // The input as the stored text of both JSON values.
    ConfigManager::WriteValue(g_versionConfigPath, "versionManager", "version", text);
    ConfigManager::WriteValue(g_versionConfigPath, "versionManager", "forceVersion", text);
    ConfigManager::WriteValue(g_versionConfigPath, "pendingReports", "reports", text);
    const QString stored = ConfigManager::ReadValue(g_versionConfigPath, "versionManager", "version").toString();
    FUZZ_CHECK(stored == text, "stored text came back changed");

    const QJsonObject expected = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonObject installed = ConfigManager::GetsoftwareVersion();
    const QJsonObject force = ConfigManager::GetNeedforceVersion();
    Fuzz::touch(installed);
    FUZZ_CHECK(installed == expected, "installed-versions object read as " + compact(installed));
    FUZZ_CHECK(force == expected, "force record read as " + compact(force));
    const QJsonArray reports = ConfigManager::GetPendingReports();
    FUZZ_CHECK(reports == QJsonDocument::fromJson(text.toUtf8()).array(), "pending reports misread");

    // What is read is written back whole; it must come back equal.
    ConfigManager::SetsoftwareVersion(installed);
    ConfigManager::SetNeedforceVersion(force);
    const QJsonObject installedAgain = ConfigManager::GetsoftwareVersion();
    const QJsonObject forceAgain = ConfigManager::GetNeedforceVersion();
    FUZZ_CHECK(installedAgain == installed,
               "installed-versions round trip: " + compact(installed) + " -> " + compact(installedAgain));
    FUZZ_CHECK(forceAgain == force, "force record round trip: " + compact(force) + " -> " + compact(forceAgain));
    ConfigManager::SetsoftwareVersionAndPendingReports(installed, reports);
    FUZZ_CHECK(ConfigManager::GetPendingReports() == reports, "pending reports round trip");
    FUZZ_CHECK(ConfigManager::GetsoftwareVersion() == installed, "installed-versions round trip with reports");

    // The input as a whole INI file, both files.
    f.writeRaw(g_versionConfigPath, bytes);
    f.writeRaw(g_breakConfigPath, bytes);
    ConfigManager::GetUrl();
    ConfigManager::GetCallbackUrl();
    ConfigManager::GetsoftwareVersion();
    ConfigManager::GetForce();
    ConfigManager::GetNeedforceVersion();
    ConfigManager::GetPendingReports();
    ConfigManager::GetDownRecord();
    touchSettings(g_versionConfigPath);
    return 0;
}
