// The file job as the worker reads it: every key the manager writes is read back as it was
// written, a key that is missing reads as "none", and what is missing that a job needs, or
// has the wrong type, is named, while the rest of the job is still read.

#include "download/filejob.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// Feeds JSON objects to FileJob::parse() and checks three results: the list of problems, the JSON
// that the parsed job writes again, and the size limit worked out from its keys. Each test slot
// has a _data slot that Qt Test runs first, and then the test runs once per row. Rows start either
// from short JSON literals, which can hold malformed values, or from a job built with the setters
// and passed through toJson().
class tst_filejob : public QObject
{
    Q_OBJECT

private slots:
    void problems_data();
    void problems();
    void roundTrip_data();
    void roundTrip();
    void sizeLimit_data();
    void sizeLimit();
};

namespace {

// A literal that does not parse gives an empty object and no error, so a typo in a row behaves
// like a job with no keys at all.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// Each filled-in digest repeats a different letter and the sizes differ, so a value read back into
// the wrong field changes the JSON that roundTrip() compares.
FileJob releaseJob()
{
    const FilePatch patch{"http://127.0.0.1/p/core.bin.patch", FileIdentity{120, QString(), QString(64, 'a')},
                          FileIdentity{4000, QString(32, 'b'), QString(64, 'c')}};
    return FileJob()
        .setPath("/install/12/1.4.0/bin/core.bin")
        .setFileAddress("http://127.0.0.1/r/bin/core.bin")
        .setMd5(QString(32, 'd'))
        .setSha256(QString(64, 'e'))
        .setSize(5000)
        .setMaxSize(1 << 20)
        .setRelease(12, "1.4.0", "bin/core.bin")
        .setPatches({patch});
}

} // namespace

void tst_filejob::problems_data()
{
    QTest::addColumn<QJsonObject>("job");
    QTest::addColumn<QStringList>("problems");

    QTest::newRow("a whole job") << releaseJob().toJson() << QStringList();
    QTest::newRow("the policy's job") << json(R"({"path": "/i/policy.json", "url": "http://h/p", "md5": "",
                                                 "maxSize": 4096, "keepStaged": true})")
                                      << QStringList();
    QTest::newRow("no path, no address") << json(R"({"md5": ""})")
                                         << QStringList{"\"path\" is missing", "\"url\" is missing"};
    // Digits inside a string are not converted: "12" is reported, not read as 12.
    QTest::newRow("a size in words") << json(R"({"path": "/i/f", "url": "http://h/f", "size": "12"})")
                                     << QStringList{"\"size\" is not a whole number of bytes"};
    QTest::newRow("a size with a fraction") << json(R"({"path": "/i/f", "url": "http://h/f", "maxSize": 1.5})")
                                            << QStringList{"\"maxSize\" is not a whole number of bytes"};
    QTest::newRow("a digest as a number") << json(R"({"path": "/i/f", "url": "http://h/f", "md5": 5})")
                                          << QStringList{"\"md5\" is not a string"};
    QTest::newRow("patches that are no list") << json(R"({"path": "/i/f", "url": "http://h/f", "patches": {}})")
                                              << QStringList{"\"patches\" is not a list"};
    // The name of a nested key carries its full path, with list entries counted from 0. A negative
    // size such as -3 is reported in the same words as a fraction.
    QTest::newRow("a patch without a size") << json(R"({"path": "/i/f", "url": "http://h/f",
                                                       "patches": [{"url": "http://h/p", "sha256": "",
                                                                    "source": {"size": -3}}]})")
                                            << QStringList{"\"patches[0].source.size\" is not a whole number of bytes"};
    // Two faults in one job give two entries, so parsing goes on after the first; the number 1
    // does not pass for true.
    QTest::newRow("a release named in words") << json(R"({"path": "/i/f", "url": "http://h/f", "softwareId": "12",
                                                         "keepStaged": 1})")
                                              << QStringList{"\"softwareId\" is not a number",
                                                             "\"keepStaged\" is not true or false"};
}

void tst_filejob::problems()
{
    QFETCH(QJsonObject, job);
    QFETCH(QStringList, problems);

    QStringList found;
    FileJob::parse(job, &found);
    // The whole list is compared, so an extra problem or a different order fails too.
    QCOMPARE(found, problems);
}

void tst_filejob::roundTrip_data()
{
    QTest::addColumn<QJsonObject>("job");

    QTest::newRow("a release file with a patch") << releaseJob().toJson();
    QTest::newRow("a file that may be staged only")
        << FileJob().setPath("/i/policy.json.sig").setFileAddress("http://h/p.sig").setKeepStaged(true).toJson();
    QTest::newRow("an empty list of patches")
        << FileJob().setPath("/i/f").setFileAddress("http://h/f").setPatches({}).toJson();
}

// Written and read again, a job is the same job: the worker sees what the manager built.
void tst_filejob::roundTrip()
{
    QFETCH(QJsonObject, job);

    QStringList problems;
    const FileJob read = FileJob::parse(job, &problems);
    // Checked before the comparison so that a failure prints the problems themselves.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
    QCOMPARE(read.toJson(), job);
}

void tst_filejob::sizeLimit_data()
{
    QTest::addColumn<QJsonObject>("job");
    QTest::addColumn<qint64>("limit");

    QTest::newRow("neither") << json(R"({})") << qint64(-1);
    // The size wins even when it is above the bound: 10, not 4.
    QTest::newRow("the size") << json(R"({"size": 10, "maxSize": 4})") << qint64(10);
    // Zero is a known length here, so the limit is 0 and does not fall back to 4.
    QTest::newRow("an empty file") << json(R"({"size": 0, "maxSize": 4})") << qint64(0);
    QTest::newRow("the bound") << json(R"({"maxSize": 4})") << qint64(4);
    // Unlike a size of 0, a maxSize of 0 counts as not given, which yields -1, the value for no
    // limit.
    QTest::newRow("a bound of nothing is none") << json(R"({"maxSize": 0})") << qint64(-1);
}

// A file whose length is known may not grow past it; otherwise the job's bound, if any.
void tst_filejob::sizeLimit()
{
    QFETCH(QJsonObject, job);
    QFETCH(qint64, limit);

    // These jobs have no path or url, yet their limit is still read; the problem list is optional
    // and left out.
    QCOMPARE(FileJob::parse(job).sizeLimit(), limit);
}

QTEST_GUILESS_MAIN(tst_filejob)
#include "tst_filejob.moc"
