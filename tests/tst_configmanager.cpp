// The two INI files are shared with the client, which reads them with its own reader: each
// key must land in its file, group and key, and values must come back unchanged.

#include "configmanager.h"
#include "cversionmanager.h"
#include "executableconfig.h"
#include "fakehttpserver.h"
#include "installsandbox.h"
#include "platform.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct Accessor
{
    std::function<bool(const QVariant &)> set;
    std::function<QVariant()> get; // empty for keys the agent only writes
    bool breakFile;                // breakconfig.ini rather than versionConfig.ini
    QString groupKey;
};

const QHash<QString, Accessor> &accessors()
{
    using C = ConfigManager;
    static const QHash<QString, Accessor> table{
        {"url", {[](const QVariant &v) { return C::SetUrl(v.toString()); },
                 [] { return QVariant(C::GetUrl()); }, false, "URL/url"}},
        {"callbackUrl", {[](const QVariant &v) { return C::SetCallbackUrl(v.toString()); },
                         [] { return QVariant(C::GetCallbackUrl()); }, false, "callbackUrl/url"}},
        {"version", {[](const QVariant &v) { return C::SetsoftwareVersion(v.toJsonObject()); },
                     [] { return QVariant(C::GetsoftwareVersion()); }, false, "versionManager/version"}},
        {"force", {[](const QVariant &v) { return C::SetForce(v.toBool()); },
                   [] { return QVariant(C::GetForce()); }, false, "versionManager/force"}},
        {"forceVersion", {[](const QVariant &v) { return C::SetNeedforceVersion(v.toJsonObject()); },
                          [] { return QVariant(C::GetNeedforceVersion()); }, false,
                          "versionManager/forceVersion"}},
        {"pendingReports", {[](const QVariant &v) { return C::SetPendingReports(v.toJsonArray()); },
                            [] { return QVariant(C::GetPendingReports()); }, false, "pendingReports/reports"}},
        {"status", {[](const QVariant &v) { return C::SetUpdateStatus(v.toString()); }, {}, false,
                    "UpdateStatus/status"}},
        // A field of the resume record, the others written as their defaults.
        {"softwareId", {[](const QVariant &v) { return C::SetDownRecord({}, {}, {}, 0, v.toInt()); },
                        [] { return QVariant(C::GetDownRecord().softwareId); }, true, "down/softwareId"}},
        {"downVersion", {[](const QVariant &v) { return C::SetDownRecord(v.toString(), {}, {}, 0, 0); },
                         [] { return QVariant(C::GetDownRecord().version); }, true, "down/version"}},
        {"fileName", {[](const QVariant &v) { return C::SetDownRecord({}, v.toString(), {}, 0, 0); },
                      [] { return QVariant(C::GetDownRecord().fileName); }, true, "down/fileName"}},
        {"state", {[](const QVariant &v) { return C::SetDownResult(0, v.toString()); },
                   [] { return QVariant(C::GetDownRecord().state); }, true, "down/state"}},
        {"startpos", {[](const QVariant &v) { return C::SetDownStartPos(v.toULongLong()); },
                      [] { return QVariant(C::GetDownRecord().startPos); }, true, "down/startpos"}},
    };
    return table;
}

// Installed releases as the service, a policy and the client can leave them, with all that
// the JSON and INI writers treat specially: non-ASCII text, quotes, backslashes, INI
// delimiters, null, booleans, fractions and an integer beyond 2^53.
const char SampleInstalled[] = R"({"versions": [{"version": "2.0-\u03b2", "versionType": "force",
    "softwareTag": "\u6807\u7b7e \"q\" \\ ;,=", "softwareId": 5,
    "actions": [{"run": "setup.exe /S \"C:\\Program Files\"", "wait": true, "retries": null,
                 "size": 9007199254740993, "ratio": 1.5, "offset": -3}]}],
    "currentversions": [{"softwareId": 5, "version": "1.0"}]})";
const QString SampleUrl = QString::fromUtf8("http://127.0.0.1:8080/release-version/product?region=z\xC3\xBCrich&t=\"x\"");
const QString SampleCallbackUrl = "http://127.0.0.1:8080/release-version/callback;v=1,2";
const QString SampleDownVersion = QString::fromUtf8("2.0-\xCE\xB2");
const QString SampleFileName = QString::fromUtf8("data/\xE6\x96\x87\xE4\xBB\xB6 \xC3\xBC;1,2=3.bin");

// Every accessor that writes, in the order an update cycle calls them.
void writeSample()
{
    using C = ConfigManager;
    C::SetUrl(SampleUrl);
    C::SetCallbackUrl(SampleCallbackUrl);
    C::SetsoftwareVersion(QJsonDocument::fromJson(SampleInstalled).object());
    C::SetForce(true);
    C::SetNeedforceVersion(QJsonObject{{"softwareId", QJsonArray{5, 6}}});
    C::SetUpdateStatus("Updating");
    C::SetDownRecord(SampleDownVersion, SampleFileName, "progressing", 5000000000ULL, 5);
    C::SetDownResult(6000000001ULL, "NetworkError = 2");
    C::SetsoftwareVersionAndPendingReports(QJsonDocument::fromJson(SampleInstalled).object(),
                                           QJsonArray{QJsonObject{{"productId", 7}, {"releaseVersionId", 2147483647}}});
    C::SetUpdateStatus("download_error");
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.userType() == QMetaType::QJsonObject || b.userType() == QMetaType::QJsonObject)
        return a.toJsonObject() == b.toJsonObject();
    if (a.userType() == QMetaType::QJsonArray || b.userType() == QMetaType::QJsonArray)
        return a.toJsonArray() == b.toJsonArray();
    return a == b;
}

} // namespace

class tst_configmanager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void storedText();
    void storedFilesRead_data();
    void storedFilesRead();
    void encodingsRead_data();
    void encodingsRead();
    void resumeRecordReplacedWhole_data();
    void resumeRecordReplacedWhole();
    void resumeRecordNeverWrittenThroughALink_data();
    void resumeRecordNeverWrittenThroughALink();
    void downRecordAndResult();
    void otherWritersChangeIsSeen_data();
    void otherWritersChangeIsSeen();
    void forceSpellings_data();
    void forceSpellings();
    void unparseableJsonReadsEmpty_data();
    void unparseableJsonReadsEmpty();
    void missingFileGivesDefaultsAndStaysMissing();
    void separatorsBeforeFileName_data();
    void separatorsBeforeFileName();

    void customization_data();
    void customization();

    void installDirNormalisation_data();
    void installDirNormalisation();

private:
    QString versionFile() const { return QDir(sandbox->install).filePath("versionConfig.ini"); }
    QString breakFile() const { return QDir(sandbox->install).filePath("breakconfig.ini"); }
    QString customizationFile() const { return QCoreApplication::applicationDirPath() + "/config.ini"; }

    std::unique_ptr<InstallSandbox> sandbox;
    QTemporaryDir normRoot; // install directories of the normalisation rows live below it
};

void tst_configmanager::initTestCase()
{
    QVERIFY(normRoot.isValid());
}

void tst_configmanager::init()
{
    sandbox = std::make_unique<InstallSandbox>();
    QVERIFY(sandbox->setUp());
    QFile::remove(customizationFile());
}

void tst_configmanager::cleanup()
{
    QFile::remove(customizationFile());
}

void tst_configmanager::roundTrip_data()
{
    QTest::addColumn<QString>("accessor");
    QTest::addColumn<QVariant>("value");

    const QJsonObject installed{
        {"versions", QJsonArray{QJsonObject{{"version", "1.0.2"},
                                            {"versionType", "force"},
                                            {"actions", QJsonArray{QJsonObject{{"type", "run"}}}},
                                            {"softwareTag", "tag ä"},
                                            {"softwareId", 5}}}},
        {"currentversions", QJsonArray{QJsonObject{{"softwareId", 5}, {"version", "0.9"}}}},
        {"clientOwned", QJsonObject{{"nested", QJsonArray{1, "two", true, QJsonValue()}}}},
    };

    QTest::newRow("service url") << "url" << QVariant("http://127.0.0.1:1/a?b=1&c=%20;x");
    QTest::newRow("callback url") << "callbackUrl" << QVariant("https://h/cb");
    QTest::newRow("installed versions kept whole") << "version" << QVariant(installed);
    QTest::newRow("force true") << "force" << QVariant(true);
    QTest::newRow("force false") << "force" << QVariant(false);
    QTest::newRow("force record all") << "forceVersion" << QVariant(QJsonObject{{"isAll", true}});
    QTest::newRow("force record ids")
        << "forceVersion" << QVariant(QJsonObject{{"softwareId", QJsonArray{3, 5}}});
    QTest::newRow("pending reports")
        << "pendingReports"
        << QVariant(QJsonArray{QJsonObject{{"productId", 7}, {"releaseVersionId", 101}},
                               QJsonObject{{"productId", 7}, {"releaseVersionId", 102}}});
    QTest::newRow("update status") << "status" << QVariant("policy_download_error");
    QTest::newRow("down softwareId") << "softwareId" << QVariant(2147483647);
    QTest::newRow("down version") << "downVersion" << QVariant("1.2.3-rc");
    QTest::newRow("down fileName") << "fileName" << QVariant("bin/a b,c=d;e.dll");
    QTest::newRow("down state") << "state" << QVariant("NetworkError = 5");
    QTest::newRow("down startpos 64-bit") << "startpos" << QVariant(quint64(4294967296ULL * 3 + 7));
    QTest::newRow("down startpos max") << "startpos" << QVariant(quint64(18446744073709551615ULL));
}

void tst_configmanager::roundTrip()
{
    QFETCH(QString, accessor);
    QFETCH(QVariant, value);
    const Accessor &a = accessors()[accessor];

    QVERIFY(a.set(value));
    if (a.get)
        QVERIFY2(sameValue(a.get(), value), qPrintable(a.get().toString()));

    // The client reads these files itself: the value sits in the named file and key only.
    const QString path = a.breakFile ? breakFile() : versionFile();
    const QVariant raw = IniFile(path).value(a.groupKey);
    if (value.userType() == QMetaType::QJsonObject) {
        const QByteArray text = raw.toString().toUtf8();
        QCOMPARE(QJsonDocument::fromJson(text).object(), value.toJsonObject());
        QVERIFY2(text.startsWith("{\n    \"") && text.endsWith("}\n"), text.constData()); // indented form
    } else if (value.userType() == QMetaType::QJsonArray) {
        const QByteArray text = raw.toString().toUtf8();
        QCOMPARE(QJsonDocument::fromJson(text).array(), value.toJsonArray());
        QVERIFY2(text.startsWith("[\n    {") && text.endsWith("]\n"), text.constData());
    } else if (value.userType() == QMetaType::Bool) {
        QCOMPARE(raw.toBool(), value.toBool());
    } else {
        QCOMPARE(raw.toString(), value.toString());
    }
    QVERIFY(!QFile::exists(a.breakFile ? versionFile() : breakFile()));
}

// The files are the same bytes whichever Qt the agent is built with: what Qt 5's settings
// class writes by default (non-ASCII as \x escapes), JSON with every number written as Qt 5
// writes it. The fixtures are that text.
void tst_configmanager::storedText()
{
    writeSample();
    QCOMPARE(TestEnv::readFile(versionFile()), TestEnv::readFile(SETTINGS_FIXTURES "/versionConfig.ini"));
    QCOMPARE(TestEnv::readFile(breakFile()), TestEnv::readFile(SETTINGS_FIXTURES "/breakconfig.ini"));

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Where Qt 5 is at hand, it shows that the fixtures are its text: its default settings
    // class, given the values it reads from them, writes them byte for byte.
    for (const char *name : {"versionConfig.ini", "breakconfig.ini"}) {
        const QString copy = QDir(sandbox->install).filePath(QString("qt5-") + name);
        {
            const QSettings fixture(SETTINGS_FIXTURES + QString("/") + name, QSettings::IniFormat);
            QSettings qt5(copy, QSettings::IniFormat);
            for (const QString &key : fixture.allKeys())
                qt5.setValue(key, fixture.value(key));
        }
        QCOMPARE(TestEnv::readFile(copy), TestEnv::readFile(SETTINGS_FIXTURES + QString("/") + name));
    }
#endif
}

void tst_configmanager::storedFilesRead_data()
{
    QTest::addColumn<QString>("fixtures");
    QTest::newRow("written by this agent or a default Qt 5") << QString(SETTINGS_FIXTURES);
    // The same calls made by an earlier agent, which wrote non-ASCII text as raw UTF-8: a
    // client may replace that agent with this one in place.
    QTest::newRow("raw UTF-8, written by an earlier agent") << QString(SETTINGS_FIXTURES "/utf8");
}

void tst_configmanager::storedFilesRead()
{
    QFETCH(QString, fixtures);
    for (const char *name : {"versionConfig.ini", "breakconfig.ini"})
        QVERIFY(QFile::copy(fixtures + "/" + name, QDir(sandbox->install).filePath(name)));

    using C = ConfigManager;
    QCOMPARE(C::GetUrl(), SampleUrl);
    QCOMPARE(C::GetCallbackUrl(), SampleCallbackUrl);
    // Beyond 2^53 an integer comes back as the double nearest to it, in both builds.
    const QByteArray expected = QByteArray(SampleInstalled).replace("9007199254740993", "9007199254740992");
    QCOMPARE(QJsonDocument(C::GetsoftwareVersion()).toJson(), QJsonDocument::fromJson(expected).toJson());
    QCOMPARE(C::GetPendingReports(), QJsonArray({QJsonObject{{"productId", 7}, {"releaseVersionId", 2147483647}}}));
    QCOMPARE(C::GetForce(), true);
    QCOMPARE(C::GetNeedforceVersion(), QJsonObject({{"softwareId", QJsonArray{5, 6}}}));
    QCOMPARE(C::GetUpdateStatus(), QString("download_error"));
    const ResumeRecord record = C::GetDownRecord();
    QCOMPARE(record.version, SampleDownVersion);
    QCOMPARE(record.fileName, SampleFileName);
    QCOMPARE(record.state, QString("NetworkError = 2"));
    QCOMPARE(record.startPos, quint64(6000000001ULL));
    QCOMPARE(record.softwareId, 5);

    // Written again, the files are the current text.
    writeSample();
    QCOMPARE(TestEnv::readFile(versionFile()), TestEnv::readFile(SETTINGS_FIXTURES "/versionConfig.ini"));
    QCOMPARE(TestEnv::readFile(breakFile()), TestEnv::readFile(SETTINGS_FIXTURES "/breakconfig.ini"));
}

// config.ini as an editor may leave it, and the other two files as writers other than this
// agent left them. The text is decided per file: valid UTF-8 is read as UTF-8, anything else
// as Latin-1, and escapes mean the same in both. Where Qt 5's default settings class reads a
// row the same, the tests check that on Qt 5 too.
void tst_configmanager::encodingsRead_data()
{
    QTest::addColumn<QByteArray>("value"); // the bytes after "key=", on the second line
    QTest::addColumn<QByteArray>("before"); // bytes before the first line
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("qt5Reads"); // a default Qt 5 reader gives the same

    const QString zurich = QString::fromUtf8("Z\xC3\xBCrich \xE6\x96\x87");
    QTest::newRow("escaped, as Qt 5 writes") << QByteArray("Z\\xfcrich \\x6587") << QByteArray() << zurich << true;
    QTest::newRow("raw UTF-8") << QByteArray("Z\xC3\xBCrich \xE6\x96\x87") << QByteArray() << zurich << false;
    QTest::newRow("raw UTF-8 after a byte order mark")
        << QByteArray("Z\xC3\xBCrich \xE6\x96\x87") << QByteArray("\xEF\xBB\xBF") << zurich << false;
    QTest::newRow("raw UTF-8 beside escapes")
        << QByteArray("Z\xC3\xBCrich \\x6587") << QByteArray() << zurich << false;
    QTest::newRow("raw Latin-1, not valid UTF-8")
        << QByteArray("Z\xFCrich, Caf\xE9") << QByteArray() << QString::fromUtf8("Z\xC3\xBCrich, Caf\xC3\xA9") << true;
    // Decided for the whole file: bytes that would be UTF-8 on their own are Latin-1 here.
    QTest::newRow("Latin-1 that partly looks like UTF-8")
        << QByteArray("\xC3\xBC \xFC") << QByteArray() << QString::fromUtf8("\xC3\x83\xC2\xBC \xC3\xBC") << true;
}

void tst_configmanager::encodingsRead()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, before);
    QFETCH(QString, expected);
    QFETCH(bool, qt5Reads);
    // Quoted where a ',' would make it a list.
    const QByteArray stored = value.contains(',') ? '"' + value + '"' : value;

    // The settings class trusts a file it has read while its size and time stay the same,
    // and rows of one size follow each other within a millisecond: each file gets a time of
    // its own.
    static qint64 stamp = 1000000000;
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
               && file.flush() && file.setFileTime(QDateTime::fromSecsSinceEpoch(++stamp, Qt::UTC), QFileDevice::FileModificationTime);
    };
    QVERIFY(write(customizationFile(), before + "[customization]\nregion=" + stored + "\n"));
    QVERIFY(write(versionFile(), before + "[URL]\nurl=" + stored + "\n"));
    QVERIFY(write(breakFile(), before + "[down]\nfileName=" + stored + "\n"));

    QCOMPARE(QJsonDocument::fromJson(ExecutableConfig::GetCustomization("main")).object().value("region").toString(), expected);
    QCOMPARE(ConfigManager::GetUrl(), expected);
    QCOMPARE(ConfigManager::GetDownRecord().fileName, expected);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    if (qt5Reads) {
        const QString copy = QDir(sandbox->install).filePath("qt5.ini");
        QVERIFY(QFile::copy(versionFile(), copy));
        QCOMPARE(QSettings(copy, QSettings::IniFormat).value("URL/url").toString(), expected);
    }
#else
    Q_UNUSED(qt5Reads)
#endif
}

// The resume record is written beside itself and renamed over it. Whatever stands under the
// new text's name is replaced, never written through.
void tst_configmanager::resumeRecordReplacedWhole_data()
{
    QTest::addColumn<bool>("hardLink");
    QTest::newRow("link at the new text's name") << false;
    QTest::newRow("hard link at the new text's name") << true;
}

void tst_configmanager::resumeRecordReplacedWhole()
{
#ifdef Q_OS_UNIX
    QFETCH(bool, hardLink);
    const QString sentinel = sandbox->outside + "/sentinel";
    QVERIFY(TestEnv::writeFile(sentinel, "untouched"));
    if (hardLink)
        QCOMPARE(::link(QFile::encodeName(sentinel).constData(), QFile::encodeName(breakFile() + ".new").constData()), 0);
    else
        QVERIFY(QFile::link(sentinel, breakFile() + ".new"));

    // The second and third saves find the new text's name taken by the first's old file.
    QVERIFY(ConfigManager::SetDownRecord("1.0", "a.bin", "progressing", 0, 3));
    QVERIFY(ConfigManager::SetDownStartPos(1));
    QVERIFY(ConfigManager::SetDownStartPos(65536));

    QCOMPARE(TestEnv::readFile(sentinel), QByteArray("untouched"));
    QCOMPARE(TestEnv::readFile(breakFile()),
             QByteArray("[down]\nfileName=a.bin\nsoftwareId=3\nstartpos=65536\nstate=progressing\nversion=1.0\n"));
    // A shorter text over the longer one the file beside it holds by now: nothing of the old
    // text is left at its end.
    QVERIFY(ConfigManager::SetDownStartPos(7));
    QVERIFY(ConfigManager::SetDownStartPos(0));
    QCOMPARE(TestEnv::readFile(breakFile()),
             QByteArray("[down]\nfileName=a.bin\nsoftwareId=3\nstartpos=0\nstate=progressing\nversion=1.0\n"));
    // Beside it at most the file the next save writes over, a file of its own; no lock of
    // the settings class.
    QStringList left = QDir(sandbox->install).entryList(QDir::Files | QDir::System | QDir::Hidden);
    left.removeAll("breakconfig.ini");
#if PORTABLE_BUILD()
    // The portable side saves under names of its own and never uses the new text's name: what
    // was planted there is left as it was, until the record goes.
    QCOMPARE(left, QStringList("breakconfig.ini.new"));
    QCOMPARE(TestEnv::readFile(breakFile() + ".new"), QByteArray("untouched"));
#else
    QVERIFY2(left.isEmpty() || left == QStringList("breakconfig.ini.new"), qPrintable(left.join(' ')));
    if (!left.isEmpty()) {
        struct stat status;
        QCOMPARE(::lstat(QFile::encodeName(breakFile() + ".new").constData(), &status), 0);
        QVERIFY(S_ISREG(status.st_mode));
        QCOMPARE(int(status.st_nlink), 1);
    }
#endif
    ConfigManager::RemoveDownRecord();
    QCOMPARE(QDir(sandbox->install).entryList(QDir::Files | QDir::System | QDir::Hidden), QStringList());
#else
    QSKIP("links are a POSIX matter");
#endif
}

// What stands at the record's own name is replaced by the save, never written through: a link
// planted there leads no save outside the install directory, nor makes a file there.
void tst_configmanager::resumeRecordNeverWrittenThroughALink_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("link to a file outside") << "link";
    QTest::newRow("link to a missing file outside") << "dangling link";
    QTest::newRow("hard link to a file outside") << "hard link";
}

void tst_configmanager::resumeRecordNeverWrittenThroughALink()
{
#if defined(Q_OS_UNIX)
    QFETCH(QString, planted);
    const QString sentinel = sandbox->outside + "/sentinel";
    if (planted != "dangling link")
        QVERIFY(TestEnv::writeFile(sentinel, "untouched"));
    if (planted == "hard link")
        QCOMPARE(::link(QFile::encodeName(sentinel).constData(), QFile::encodeName(breakFile()).constData()), 0);
    else
        QVERIFY(QFile::link(sentinel, breakFile()));

    QVERIFY(ConfigManager::SetDownRecord("1.0", "a.bin", "progressing", 0, 3));
    QVERIFY(ConfigManager::SetDownStartPos(65536));

    if (planted == "dangling link")
        QVERIFY(!QFileInfo::exists(sentinel));
    else
        QCOMPARE(TestEnv::readFile(sentinel), QByteArray("untouched"));
    struct stat status;
    QCOMPARE(::lstat(QFile::encodeName(breakFile()).constData(), &status), 0);
    QVERIFY(S_ISREG(status.st_mode));
    QCOMPARE(int(status.st_nlink), 1);
    QCOMPARE(TestEnv::readFile(breakFile()),
             QByteArray("[down]\nfileName=a.bin\nsoftwareId=3\nstartpos=65536\nstate=progressing\nversion=1.0\n"));
#else
    QSKIP("links are a POSIX matter");
#endif
}

void tst_configmanager::downRecordAndResult()
{
    QVERIFY(ConfigManager::SetDownRecord("2.0", "lib/x.so", "progressing", 5000000000ULL, 9));
    const ResumeRecord started = ConfigManager::GetDownRecord();
    QCOMPARE(started.version, QString("2.0"));
    QCOMPARE(started.fileName, QString("lib/x.so"));
    QCOMPARE(started.state, QString("progressing"));
    QCOMPARE(started.startPos, quint64(5000000000ULL));
    QCOMPARE(started.softwareId, 9);

    QVERIFY(ConfigManager::SetDownResult(6000000001ULL, "hash_error"));
    const ResumeRecord ended = ConfigManager::GetDownRecord();
    QCOMPARE(ended.startPos, quint64(6000000001ULL));
    QCOMPARE(ended.state, QString("hash_error"));
    QCOMPARE(ended.version, QString("2.0"));
    QCOMPARE(ended.fileName, QString("lib/x.so"));
    QCOMPARE(ended.softwareId, 9);

    const QSettings raw(breakFile(), QSettings::IniFormat);
    QCOMPARE(raw.allKeys().size(), 5);
    QCOMPARE(raw.value("down/state").toString(), QString("hash_error"));
    QVERIFY(!QFile::exists(versionFile()));
}

void tst_configmanager::otherWritersChangeIsSeen_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("otherText");
    QTest::addColumn<QVariant>("expected");
    // The client keeps currentversions in the version file; the agent must read what the
    // client wrote last, not what the agent itself read or wrote before.
    QTest::newRow("version file")
        << "version"
        << QByteArray("[versionManager]\nversion=\"{\\\"currentversions\\\": [{\\\"softwareId\\\": 5, "
                      "\\\"version\\\": \\\"2.0\\\"}]}\"\n")
        << QVariant(QJsonObject{{"currentversions", QJsonArray{QJsonObject{{"softwareId", 5}, {"version", "2.0"}}}}});
    QTest::newRow("resume record") << "state" << QByteArray("[down]\nstate=NetworkError = 2\n")
                                   << QVariant(QString("NetworkError = 2"));
}

void tst_configmanager::otherWritersChangeIsSeen()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, otherText);
    QFETCH(QVariant, expected);
    const Accessor &a = accessors().value(key);
    const QVariant before = key == "version" ? QVariant(QJsonObject{{"versions", QJsonArray{}}}) : QVariant("progressing");
    QVERIFY(a.set(before));
    QVERIFY(sameValue(a.get(), before));

    // Replaced whole, as a settings writer in another process replaces it.
    QVERIFY(TestEnv::writeFile(a.breakFile ? breakFile() : versionFile(), otherText));
    QVERIFY2(sameValue(a.get(), expected), qPrintable(a.get().toString()));
}

void tst_configmanager::forceSpellings_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("expected");

    QTest::newRow("0") << QByteArray("force=0") << false;
    QTest::newRow("false") << QByteArray("force=false") << false;
    QTest::newRow("FALSE") << QByteArray("force=FALSE") << false;
    QTest::newRow("False") << QByteArray("force=False") << false;
    QTest::newRow("quoted false") << QByteArray("force=\"false\"") << false;
    QTest::newRow("empty") << QByteArray("force=") << false;
    QTest::newRow("key absent") << QByteArray("other=1") << false;
    QTest::newRow("1") << QByteArray("force=1") << true;
    QTest::newRow("true") << QByteArray("force=true") << true;
    QTest::newRow("yes") << QByteArray("force=yes") << true;
    QTest::newRow("no") << QByteArray("force=no") << true;
    QTest::newRow("00") << QByteArray("force=00") << true;
}

void tst_configmanager::forceSpellings()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, expected);
    QVERIFY(TestEnv::writeFile(versionFile(), "[versionManager]\n" + line + "\n"));
    QCOMPARE(ConfigManager::GetForce(), expected);
}

void tst_configmanager::unparseableJsonReadsEmpty_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("not json") << "{\"versions\": [";
    QTest::newRow("array") << "[1, 2]";
    QTest::newRow("empty") << "";
}

void tst_configmanager::unparseableJsonReadsEmpty()
{
    QFETCH(QString, stored);
    {
        QSettings raw(versionFile(), QSettings::IniFormat);
        raw.setValue("versionManager/version", stored);
        raw.setValue("versionManager/forceVersion", stored);
    }
    QCOMPARE(ConfigManager::GetsoftwareVersion(), QJsonObject());
    QCOMPARE(ConfigManager::GetNeedforceVersion(), QJsonObject());

    // The next write replaces the broken text.
    const QJsonObject installed{{"versions", QJsonArray{}}};
    QVERIFY(ConfigManager::SetsoftwareVersion(installed));
    QCOMPARE(ConfigManager::GetsoftwareVersion(), installed);
}

void tst_configmanager::missingFileGivesDefaultsAndStaysMissing()
{
    // No stored JSON text is a parse error, and each read says so in the log.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("."));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("."));

    QCOMPARE(ConfigManager::GetUrl(), QString());
    QCOMPARE(ConfigManager::GetCallbackUrl(), QString());
    QCOMPARE(ConfigManager::GetsoftwareVersion(), QJsonObject());
    QCOMPARE(ConfigManager::GetForce(), false);
    QCOMPARE(ConfigManager::GetNeedforceVersion(), QJsonObject());
    const ResumeRecord record = ConfigManager::GetDownRecord();
    QCOMPARE(record.softwareId, 0);
    QCOMPARE(record.version, QString());
    QCOMPARE(record.fileName, QString());
    QCOMPARE(record.state, QString());
    QCOMPARE(record.startPos, quint64(0));
    QCOMPARE(ExecutableConfig::GetCustomization("main"), QByteArray());

    QCOMPARE(QDir(sandbox->install).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(!QFile::exists(customizationFile()));
}

void tst_configmanager::separatorsBeforeFileName_data()
{
    QTest::addColumn<QString>("separator");
    QTest::newRow("doubled slash") << "//";
    QTest::newRow("backslash") << "\\";
    QTest::newRow("doubled backslash") << "\\\\";
    QTest::newRow("slash backslash") << "/\\";
}

void tst_configmanager::separatorsBeforeFileName()
{
    QFETCH(QString, separator);
    {
        QSettings seed(versionFile(), QSettings::IniFormat);
        seed.setValue("URL/url", "seeded");
    }
    // The store joins the root and a file's name with "/", so `separator` and "/" stand
    // between the install directory and the name.
    BuildConfigPaths(InstallLayout(sandbox->install + separator));

    QCOMPARE(ConfigManager::GetUrl(), QString("seeded"));
    QVERIFY(ConfigManager::SetCallbackUrl("cb"));
    QVERIFY(ConfigManager::SetDownResult(0, "progressing"));

    QCOMPARE(QSettings(versionFile(), QSettings::IniFormat).value("callbackUrl/url").toString(), QString("cb"));
    QCOMPARE(QSettings(breakFile(), QSettings::IniFormat).value("down/state").toString(), QString("progressing"));
    // Nothing was written beside the install directory under a name holding the separator.
    QCOMPARE(QDir(sandbox->install + "/..").entryList({QFileInfo(sandbox->install).fileName() + "*"}, QDir::AllEntries),
             QStringList(QFileInfo(sandbox->install).fileName()));
}

void tst_configmanager::customization_data()
{
    QTest::addColumn<QByteArray>("ini"); // empty: no config.ini at all
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray twoKeys = "[customization]\nregion=eu\nedition=pro\n";
    QTest::newRow("two keys, sorted") << twoKeys << "main"
                                      << QByteArray("{\n    \"edition\": \"pro\",\n    \"region\": \"eu\"\n}\n");
    QTest::newRow("value equal to branch left out") << twoKeys << "pro"
                                                    << QByteArray("{\n    \"region\": \"eu\"\n}\n");
    QTest::newRow("branch compared case-sensitively")
        << twoKeys << "Pro" << QByteArray("{\n    \"edition\": \"pro\",\n    \"region\": \"eu\"\n}\n");
    QTest::newRow("empty value left out") << QByteArray("[customization]\nregion=\nedition=pro\n") << "main"
                                          << QByteArray("{\n    \"edition\": \"pro\"\n}\n");
    QTest::newRow("unquoted list left out") << QByteArray("[customization]\nlangs=de,fr\nregion=eu\n") << "main"
                                            << QByteArray("{\n    \"region\": \"eu\"\n}\n");
    QTest::newRow("quoted comma kept") << QByteArray("[customization]\nlangs=\"de,fr\"\n") << "main"
                                       << QByteArray("{\n    \"langs\": \"de,fr\"\n}\n");
    QTest::newRow("sub-group keys not used")
        << QByteArray("[customization]\nregion=eu\nsub\\key=v\n[customization/deeper]\nx=y\n") << "main"
        << QByteArray("{\n    \"region\": \"eu\"\n}\n");
    QTest::newRow("all values dropped") << QByteArray("[customization]\na=\nb=main\n") << "main" << QByteArray();
    QTest::newRow("other group only") << QByteArray("[general]\nregion=eu\n") << "main" << QByteArray();
    QTest::newRow("no file") << QByteArray() << "main" << QByteArray();
}

void tst_configmanager::customization()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, branch);
    QFETCH(QByteArray, expected);
    if (!ini.isEmpty())
        QVERIFY(TestEnv::writeFile(customizationFile(), ini));

    QCOMPARE(ExecutableConfig::GetCustomization(branch), expected);
    QCOMPARE(TestEnv::readFile(customizationFile()), ini); // read only
}

void tst_configmanager::installDirNormalisation_data()
{
    // Inputs are built on the temporary directory, so that the settings really land in
    // a file the test can open. base has a leading '/', rel has none.
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    const QString base = normRoot.filePath("base");
    const QString rel = base.mid(1);
    QString backslashed = rel;
    backslashed.replace('/', '\\');

    QTest::newRow("backslashes, doubled and trailing")
        << "\\" + backslashed + "\\\\inst\\" << base + "/inst/";
    QTest::newRow("three separators become two") << base + "///inst" << base + "//inst";
    QTest::newRow("backslash before slash") << base + "\\/inst" << base + "/inst";
    QTest::newRow("network path") << "\\\\" + backslashed << base;
    QTest::newRow("already clean") << base + "/inst" << base + "/inst";
}

void tst_configmanager::installDirNormalisation()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);

    QDir(normRoot.filePath("base")).removeRecursively();
    QVERIFY(QDir().mkpath(expected));
    const QString cleanDir = QDir::cleanPath(expected);

    // A stored service address keeps Start from storing the default and sends the first
    // query to this server instead.
    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setRoute("/svc", FakeHttpServer::Behaviour{}.body("{}"));
    {
        QSettings seed(cleanDir + "/versionConfig.ini", QSettings::IniFormat);
        seed.setValue("URL/url", server.url("/svc").toString());
    }

    CVersionManager manager;
    manager.Start("main", 7, input, "prod");

    QCOMPARE(GetInstallDir(), expected);
    QCOMPARE(g_versionConfigPath, expected + "/versionConfig.ini");
    QCOMPARE(GetBreakConfigPath(), expected + "/breakconfig.ini");

    // The seeded file was the one read, and writes go back into it.
    QCOMPARE(ConfigManager::GetUrl(), server.url("/svc").toString());
    QVERIFY(ConfigManager::SetUpdateStatus("success"));
    QVERIFY(ConfigManager::SetDownStartPos(12));
    QCOMPARE(QSettings(cleanDir + "/versionConfig.ini", QSettings::IniFormat).value("UpdateStatus/status").toString(),
             QString("success"));
    QCOMPARE(QSettings(cleanDir + "/breakconfig.ini", QSettings::IniFormat).value("down/startpos").toULongLong(),
             quint64(12));
    QTRY_COMPARE(server.requestsFor("/svc").size(), 1);
}

QTEST_GUILESS_MAIN(tst_configmanager)
#include "tst_configmanager.moc"
