// Replays the fuzz targets without libFuzzer: every seed of tests/fuzz/corpus and every
// input kept from a crash in tests/fuzz/regressions, each through the same target function
// and the same checks the fuzzer runs.

#include "fuzzsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using Target = int (*)(const uint8_t *, size_t);
Q_DECLARE_METATYPE(Target)

class tst_fuzzregressions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void replay_data();
    void replay();
};

void tst_fuzzregressions::initTestCase()
{
    Fuzz::confineNetwork();
    Fuzz::quietLog();
    Fuzz::setCollectFailures(true);
}

void tst_fuzzregressions::replay_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<QString>("input");

    const QList<QPair<QString, Target>> targets{
        {"fuzz_reply", FuzzReply},
        {"fuzz_policy", FuzzPolicy},
        {"fuzz_settings", FuzzSettings},
        {"fuzz_signed_policy", FuzzSignedPolicy},
        {"fuzz_patch", FuzzPatch},
    };
    int seeds = 0;
    for (const QString &kind : {QString("corpus"), QString("regressions")}) {
        for (const auto &target : targets) {
            const QString dir = QString(FUZZ_DIR) + "/" + kind + "/" + target.first;
            QStringList files;
            QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
            files.sort();
            for (const QString &file : files) {
                QTest::newRow(qPrintable(kind + "/" + target.first + "/" + QDir(dir).relativeFilePath(file)))
                    << target.second << file;
                if (kind == "corpus")
                    ++seeds;
            }
        }
    }
    // Without seeds this test would pass having replayed nothing.
    QVERIFY2(seeds > 0, "no seed corpus under " FUZZ_DIR);
}

void tst_fuzzregressions::replay()
{
    QFETCH(Target, target);
    QFETCH(QString, input);

    QFile file(input);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The agent's word to its parent ("force") would land in the middle of the test log.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    target(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    const QStringList failures = Fuzz::takeFailures();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
}

QTEST_GUILESS_MAIN(tst_fuzzregressions)
#include "tst_fuzzregressions.moc"
