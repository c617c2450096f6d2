// The last step of a transfer: the bytes that came in are the file only with the size and
// every digest the job gives, and a file read back to continue it hashes its first bytes so
// that the rest goes on from them.

#include "download/finalcheck.h"
#include "testenv.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_finalcheck : public QObject
{
    Q_OBJECT

private slots:
    void receivedBytes_data();
    void receivedBytes();
    void fileFound_data();
    void fileFound();
    void readFileContinues_data();
    void readFileContinues();
};

namespace {

const QByteArray Payload = TestEnv::randomBytes(3 * 1024 * 1024 + 17, 5);

QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(TestEnv::md5Hex(bytes));
}

QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(TestEnv::sha256Hex(bytes));
}

} // namespace

void tst_finalcheck::receivedBytes_data()
{
    QTest::addColumn<qint64>("size"); // -1: not given
    QTest::addColumn<QString>("md5");
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<QString>("shortfall");
    QTest::addColumn<QString>("mismatch"); // its start

    const qint64 all = Payload.size();
    const QString other(32, '0');
    QTest::newRow("nothing expected") << qint64(-1) << "" << "" << "" << "";
    QTest::newRow("md5 in capitals") << all << md5Of(Payload).toUpper() << "" << "" << "";
    QTest::newRow("md5 and sha256") << all << md5Of(Payload) << sha256Of(Payload) << "" << "";
    QTest::newRow("sha256 alone") << qint64(-1) << "" << sha256Of(Payload) << "" << "";
    QTest::newRow("another md5") << all << other << sha256Of(Payload) << "" << "the file's digest is";
    QTest::newRow("another sha256") << all << md5Of(Payload) << QString(64, 'f') << "" << "the file's SHA-256 is";
    QTest::newRow("longer than what came")
        << all + 1 << md5Of(Payload) << "" << QString("the file ended after %1 of its %2 bytes").arg(all).arg(all + 1)
        << "";
}

void tst_finalcheck::receivedBytes()
{
    QFETCH(qint64, size);
    QFETCH(QString, md5);
    QFETCH(QString, sha256);
    QFETCH(QString, shortfall);
    QFETCH(QString, mismatch);

    FinalCheck check;
    check.expect(FileIdentity{size, md5, sha256});
    // Bytes from an attempt before are not the file's.
    check.add(QByteArray("left over"));
    check.restart();
    for (qint64 at = 0; at < Payload.size(); at += 1000003)
        check.add(Payload.mid(int(at), 1000003));

    QCOMPARE(check.shortfall(quint64(Payload.size())), shortfall);
    const QString found = check.mismatch();
    QVERIFY2(mismatch.isEmpty() ? found.isEmpty() : found.startsWith(mismatch), qPrintable(found));
}

void tst_finalcheck::fileFound_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("expected");

    const qint64 all = Payload.size();
    QTest::newRow("every check") << all << md5Of(Payload) << sha256Of(Payload) << true << true;
    QTest::newRow("no size given") << qint64(-1) << md5Of(Payload) << "" << true << true;
    QTest::newRow("another size") << all - 1 << md5Of(Payload) << "" << true << false;
    QTest::newRow("another sha256") << all << md5Of(Payload) << QString(64, 'f') << true << false;
    // The policy's job gives no md5: a file found in its place is never taken as it.
    QTest::newRow("no md5 given") << qint64(-1) << "" << "" << true << false;
    QTest::newRow("unreadable, no md5 given") << qint64(-1) << "" << "" << false << true;
}

// A file found at the target's name is the one expected only with its size and digests.
void tst_finalcheck::fileFound()
{
    QFETCH(qint64, size);
    QFETCH(QString, md5);
    QFETCH(QString, sha256);
    QFETCH(bool, readable);
    QFETCH(bool, expected);

    FinalCheck check;
    check.expect(FileIdentity{size, md5, sha256});
    QCOMPARE(check.isExpected(readable ? md5Of(Payload) : QString(), readable ? sha256Of(Payload) : QString(),
                              Payload.size()),
             expected);
}

void tst_finalcheck::readFileContinues_data()
{
    QTest::addColumn<qint64>("prefix");

    QTest::newRow("from nothing") << qint64(0);
    QTest::newRow("inside the first block") << qint64(1000);
    QTest::newRow("at a block's end") << qint64(1024 * 1024);
    QTest::newRow("a byte short of the end") << qint64(Payload.size() - 1);
    QTest::newRow("the whole file") << qint64(Payload.size());
    QTest::newRow("beyond the file") << qint64(Payload.size() + 5);
}

// One read gives the whole file's digests, and leaves the check where the prefix ends: the
// bytes after it, added again, end in the whole file's digests.
void tst_finalcheck::readFileContinues()
{
    QFETCH(qint64, prefix);

    QTemporaryDir dir;
    QVERIFY(TestEnv::writeFile(dir.filePath("f"), Payload));
    QFile file(dir.filePath("f"));
    QVERIFY(file.open(QIODevice::ReadOnly));

    FinalCheck check;
    check.expect(FileIdentity{Payload.size(), md5Of(Payload), sha256Of(Payload)});
    FileDigests whole;
    QVERIFY(check.readFile(file, quint64(prefix), whole));
    QCOMPARE(whole.md5Hex(), md5Of(Payload));
    QCOMPARE(whole.sha256Hex(), sha256Of(Payload));

    check.add(Payload.mid(int(qMin<qint64>(prefix, Payload.size()))));
    QCOMPARE(check.mismatch(), QString());
}

QTEST_GUILESS_MAIN(tst_finalcheck)
#include "tst_finalcheck.moc"
