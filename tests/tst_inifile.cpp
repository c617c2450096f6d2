// The text of the agent's INI files, read and written as the client's default Qt 5 settings
// class reads and writes it, and the three ways the agent goes to a file: read whole each
// time, edited under the settings class's lock, replaced whole.

#include "inifile.h"
#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRandomGenerator>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>

class tst_inifile : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void writtenAsQt5Writes_data();
    void writtenAsQt5Writes();
    void readAsQtReads_data();
    void readAsQtReads();
    void readWholeEachTime();
    void keysKeepTheirCase();
    void edit_data();
    void edit();
    void editOfAFileThatCannotBeRead();
    void editWaitsForTheLock();

private:
    QString path(const QString &name) const { return dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> dir;
};

void tst_inifile::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// Values as the agent and a client store them, and the exact text Qt 5's default settings
// class writes for them (checked against it wherever the tests run on Qt 5).
void tst_inifile::writtenAsQt5Writes_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("beyond ASCII; a hex digit after an escape is escaped too")
        << QVariantMap{{"g/k", QString::fromUtf8("\xC3\xBC" "ber caf\xC3\xA9 \xF0\x9F\x98\x80" "a \xE6\x96\x87" "F")}}
        << QByteArray("[g]\nk=\\xfc\\x62\\x65r caf\\xe9 \\xd83d\\xde00\\x61 \\x6587\\x46\n");
    QTest::newRow("control characters and DEL; text with a NUL marked")
        << QVariantMap{{"g/k", QString::fromLatin1("a\tb\nc\r\a\b\f\v", 10) + QChar(0x1f) + QChar(0x7f)},
                       {"g/nul", QString("@a") + QChar(0) + "1"}}
        << QByteArray("[g]\nk=a\\tb\\nc\\r\\a\\b\\f\\v\\x1f\\x7f\nnul=@String(@a\\0\\x31)\n");
    QTest::newRow("quoted for ; , = and outer spaces; quotes and backslashes escaped")
        << QVariantMap{{"g/a", "x;y,z=w"}, {"g/b", " pad "}, {"g/c", "say \"hi\" \\ now"}, {"g/d", ""}}
        << QByteArray("[g]\na=\"x;y,z=w\"\nb=\" pad \"\nc=say \\\"hi\\\" \\\\ now\nd=\n");
    QTest::newRow("numbers, booleans, a leading @")
        << QVariantMap{{"g/b", true}, {"g/i", -5}, {"g/u", quint64(18446744073709551615ULL)}, {"g/d", 1.5},
                       {"g/at", "@home"}}
        << QByteArray("[g]\nat=@@home\nb=true\nd=1.5\ni=-5\nu=18446744073709551615\n");
    QTest::newRow("lists and other types a client may store")
        << QVariantMap{{"g/list", QStringList{"a b", "@c", "\xC3\xA4"}}, {"g/none", QStringList{}},
                       {"g/bytes", QByteArray("x\xFF\x01y", 4)}, {"g/rect", QRect(1, 2, 3, 4)}}
        << QByteArray("[g]\nbytes=@ByteArray(x\\xff\\x1y)\nlist=a b, @@c, \\xe4\nnone=@Invalid()\n"
                      "rect=@Rect(1 2 3 4)\n");
    QTest::newRow("groups sorted by name; escaped group and key names")
        << QVariantMap{{"top", 1}, {"a/x", 1}, {"a-b/x", 2}, {"General/x", 3}, {"Z/x", 4},
                       {QString::fromUtf8("k\xC3\xA4y/x y"), 5}, {QString::fromUtf8("u/\xE6\x96\x87/s"), 6}}
        << QByteArray("[General]\ntop=1\n\n[%General]\nx=3\n\n[Z]\nx=4\n\n[a]\nx=1\n\n[a-b]\nx=2\n\n"
                      "[k%E4y]\nx%20y=5\n\n[u]\n%U6587\\s=6\n");
}

void tst_inifile::writtenAsQt5Writes()
{
    QFETCH(QVariantMap, values);
    QFETCH(QByteArray, text);
#ifdef Q_OS_WIN
    text.replace("\n", "\r\n");
#endif

    {
        IniFile settings(path("settings.ini"));
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
    }
    QCOMPARE(TestEnv::readFile(path("settings.ini")), text);
    // The writer of a file replaced whole is the same text.
    QVERIFY(ReplaceIniFile(path("replaced.ini"), values));
    QCOMPARE(TestEnv::readFile(path("replaced.ini")), text);

    // Read back, every value is the one written.
    const IniFile settings(path("settings.ini"));
    const IniText::Map direct = ReadIniFile(path("replaced.ini"));
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        // Numbers and booleans read back as their text, and an empty list as no value.
        auto same = [&](const QVariant &read) {
            switch (it.value().userType()) {
            case QMetaType::QStringList:
                return read.toStringList() == it.value().toStringList();
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::ULongLong:
            case QMetaType::Double:
                return read.toString() == it.value().toString();
            default:
                return read == it.value();
            }
        };
        QVERIFY2(same(settings.value(it.key())), qPrintable(it.key()));
        QVERIFY2(same(direct.value(it.key())), qPrintable(it.key()));
    }

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    const QString qt5Path = path("qt5.ini");
    {
        QSettings qt5(qt5Path, QSettings::IniFormat);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            qt5.setValue(it.key(), it.value());
    }
    QCOMPARE(TestEnv::readFile(qt5Path), text);
#endif
}

// The agent's reader takes every ASCII file as Qt's own INI reader does: its comments, line
// continuations, quotes, lists, escapes, group names and @ forms.
void tst_inifile::readAsQtReads_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("comments and blank lines")
        << QByteArray("; first\n\n[a]\n  ; indented\nk = v ; trailing\n;x=1\n  j=2\n");
    QTest::newRow("continued lines and line ends")
        << QByteArray("[a]\r\nk=one\\\r\ntwo\r\nj=\"in\nquotes\"\rl=x\\\ny\n");
    QTest::newRow("a backslash before each kind of line break")
        << QByteArray("[a]\nk=a\\\n\rb \nj=c\\\r\rd\nl=e\\\n\nf\nm=\"g\\\r\nh\" , i\\\n\r\n"
                      "n=\"o\\\n\np\\\r\rq\"\n");
    QTest::newRow("quotes, lists, spaces")
        << QByteArray("[a]\nk= \"a,b\" , c ,d\\x20 \nj=\"\"\nl=,\nm=\" x \"y z \nn=a\\\nb ,\n");
    QTest::newRow("escapes") << QByteArray("[a]\nk=\\x41\\x4g\\101\\9\\q\\\"\\'\\?\\0\\x\nj=end\\\\\nl=\\x20\nm=x \\");
    QTest::newRow("group and key names")
        << QByteArray("top=1\n[General]\ng=2\n[%General]\nh=3\n[ sp%41ce ]\nk%2Fx\\y=4\n[a\\b]\nc=5\n"
                      "[unclosed\nd=6\n[a]\n%U0041%zz%4=7\n%-1=8\n=9\nk=1\nk=2\n");
    QTest::newRow("@ forms") << QByteArray("[a]\nb=@ByteArray(x\\xff)\ni=@Invalid()\nr=@Rect(1 2 3 4)\nt=@String(a\\0b)\n"
                                           "s=@Size(5 6)\np=@Point(7 8)\nq=@Point(7)\na=@@x\nl=@@a, @Size(1 2)\n"
                                           "m=@@a, b\nv=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
}

void tst_inifile::readAsQtReads()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // The files are Qt 5's text, and Qt 6 reads some corners of it otherwise (a key ending in
    // a line break inside quotes, %-1 in a key name); the Qt 5 build checks the reader.
    QSKIP("the reference reader is Qt 5's");
#endif
    QFETCH(QByteArray, text);
    static int file = 0;
    auto compareReaders = [&](const QByteArray &bytes) {
        // A new name each time: the settings class keeps files it has read.
        const QString qtPath = path(QString("qt%1.ini").arg(++file));
        const QString agentPath = path(QString("agent%1.ini").arg(file));
        if (!TestEnv::writeFile(qtPath, bytes) || !TestEnv::writeFile(agentPath, bytes))
            return false;
        const QSettings qt(qtPath, QSettings::IniFormat);
        const IniFile agent(agentPath);
        if (qt.allKeys() != agent.allKeys()) {
            qWarning() << "keys differ for" << bytes << qt.allKeys() << agent.allKeys();
            return false;
        }
        for (const QString &key : qt.allKeys()) {
            if (!key.isEmpty() && qt.value(key) != agent.value(key)) {
                qWarning() << "value of" << key << "differs for" << bytes << qt.value(key) << agent.value(key);
                return false;
            }
        }
        return true;
    };
    QVERIFY(compareReaders(text));

    // Then the same pieces shaken up, from a seed that is printed and can be given.
    bool ok = false;
    quint32 seed = qEnvironmentVariable("SETTINGS_READER_SEED").toUInt(&ok);
    if (!ok)
        seed = TestEnv::stableHash(QTest::currentDataTag());
    qInfo("seed %u (SETTINGS_READER_SEED)", seed);
    QRandomGenerator random(seed);
    const QByteArray pieces = text + "[]=;\",\\ \t\n\r%U@x0aF";
    for (int round = 0; round < 200; ++round) {
        QByteArray bytes;
        const int length = random.bounded(1, 60);
        for (int i = 0; i < length; ++i)
            bytes += pieces.at(random.bounded(pieces.size()));
        QVERIFY2(compareReaders(bytes), qPrintable(QString("seed %1, round %2").arg(seed).arg(round)));
    }
}


// The file is read anew on every call: a change of the same length within the same tick of
// the file's time stamp, which the settings class would take for the text it has, is seen.
void tst_inifile::readWholeEachTime()
{
    QCOMPARE(ReadIniFile(path("missing.ini")), IniText::Map());

    const QString file = path("a.ini");
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1000000000, Qt::UTC);
    auto writeAt = [&](const QByteArray &bytes) {
        QFile out(file);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size() && out.flush()
               && out.setFileTime(stamp, QFileDevice::FileModificationTime);
    };
    QVERIFY(writeAt("[g]\nk=one\n"));
    QCOMPARE(ReadIniFile(file).value("g/k").toString(), QString("one"));
    QVERIFY(writeAt("[g]\nk=two\n"));
    QCOMPARE(ReadIniFile(file).value("g/k").toString(), QString("two"));
}

// Letter case counts in a key where the settings class counts it: everywhere but on Windows.
void tst_inifile::keysKeepTheirCase()
{
    IniText::Map map = IniText::read("[Group]\nKey=v\n");
    IniText::set(map, "group/key", "w");
#ifdef Q_OS_WIN
    QCOMPARE(IniText::value(map, "GROUP/KEY").toString(), QString("w"));
    QCOMPARE(map.keys(), QStringList("group/key"));
#else
    QCOMPARE(IniText::value(map, "Group/Key").toString(), QString("v"));
    QCOMPARE(IniText::value(map, "group/key").toString(), QString("w"));
    QVERIFY(!IniText::value(map, "GROUP/KEY").isValid());
#endif
    // An invalid value removes the key.
    IniText::set(map, "group/key", QVariant());
    QVERIFY(!IniText::value(map, "group/key").isValid());
}

void tst_inifile::edit_data()
{
    QTest::addColumn<QByteArray>("before"); // the file's text; empty: no file
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");    // invalid: the key goes
    QTest::addColumn<QByteArray>("after");  // empty: no file

    QTest::newRow("no file, a key set: made") << QByteArray() << "g/k" << QVariant("v") << QByteArray("[g]\nk=v\n");
    QTest::newRow("no file, nothing changed: none made") << QByteArray() << "g/k" << QVariant() << QByteArray();
    QTest::newRow("other keys kept") << QByteArray("[a]\nx=1\n[g]\nk=old\n") << "g/k" << QVariant("new")
                                     << QByteArray("[a]\nx=1\n\n[g]\nk=new\n");
    QTest::newRow("a key removed") << QByteArray("[g]\nj=w\nk=v\n") << "g/k" << QVariant()
                                   << QByteArray("[g]\nj=w\n");
    // The comment would not survive a save: it shows that none was made.
    QTest::newRow("the same value: not saved") << QByteArray("; kept\n[g]\nk=v\n") << "g/k" << QVariant("v")
                                               << QByteArray("; kept\n[g]\nk=v\n");
    QTest::newRow("raw UTF-8, saved in Qt 5's text")
        << QByteArray("[g]\nk=Z\xC3\xBCrich\n") << "g/j" << QVariant(1) << QByteArray("[g]\nj=1\nk=Z\\xfcrich\n");
}

void tst_inifile::edit()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, after);
#ifdef Q_OS_WIN
    after.replace("\n", "\r\n");
#endif
    const QString file = path("a.ini");
    if (!before.isEmpty())
        QVERIFY(TestEnv::writeFile(file, before));

    QVERIFY(EditIniFile(file, [&](IniText::Map &keys) { IniText::set(keys, key, value); }));

    QCOMPARE(QFile::exists(file), !after.isEmpty());
    QCOMPARE(TestEnv::readFile(file), after);
    // Nothing is left beside it: no lock, no half-written copy.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             after.isEmpty() ? QStringList() : QStringList("a.ini"));
}

// Saving what was read of a file that is there and cannot be read would drop its keys.
void tst_inifile::editOfAFileThatCannotBeRead()
{
    const QString file = path("a.ini");
    QVERIFY(QDir().mkpath(file + "/inside"));
    bool edited = false;
    QVERIFY(!EditIniFile(file, [&](IniText::Map &keys) {
        edited = true;
        IniText::set(keys, "g/k", "v");
    }));
    QVERIFY(!edited);
    QVERIFY(QFileInfo(file + "/inside").isDir());
}

// The file is read under the lock, not before it: what another writer saved while it held the
// lock is kept by the edit that waited for it.
void tst_inifile::editWaitsForTheLock()
{
    const QString file = path("a.ini");
    QLockFile other(QFileInfo(file).absoluteFilePath() + ".lock");
    QVERIFY(other.lock());

    bool saved = false;
    std::thread editor([&] { saved = EditIniFile(file, [](IniText::Map &keys) { IniText::set(keys, "g/mine", 1); }); });
    // Time for an edit that ignored the lock to go ahead; one that waits passes either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QVERIFY(TestEnv::writeFile(file, "[g]\ntheirs=2\n"));
    other.unlock();
    editor.join();

    QVERIFY(saved);
    const IniText::Map keys = ReadIniFile(file);
    QCOMPARE(keys.value("g/theirs").toInt(), 2);
    QCOMPARE(keys.value("g/mine").toInt(), 1);
}

QTEST_GUILESS_MAIN(tst_inifile)
#include "tst_inifile.moc"
