// The digests of received bytes, computed on a thread of their own: whatever the pacing of
// the blocks and however small the backlog, the result is the digest of exactly the bytes
// given since the last reset, and it can be asked for again and again. The SHA-256 is kept
// only when asked for, and a copy of the digests goes on apart from the original.

#include "download/filedigests.h"
#include "testenv.h"

#include <QtTest>

class tst_filedigests : public QObject
{
    Q_OBJECT

private slots:
    void digestOfBlocks_data();
    void digestOfBlocks();
};

void tst_filedigests::digestOfBlocks_data()
{
    QTest::addColumn<qint64>("backlogLimit");
    QTest::addColumn<QList<int>>("blocks");   // sizes; -1 resets
    QTest::addColumn<int>("resultsAfterReset"); // how many bytes after the last reset count
    QTest::addColumn<bool>("withSha256");

    for (bool sha256 : {false, true}) {
        const char *kind = sha256 ? "md5 and sha256: " : "md5: ";
        QTest::addRow("%snothing", kind) << qint64(1 << 20) << QList<int>{} << 0 << sha256;
        QTest::addRow("%sone block", kind) << qint64(1 << 20) << QList<int>{65536} << 65536 << sha256;
        QTest::addRow("%sempty blocks between", kind) << qint64(1 << 20) << QList<int>{0, 1000, 0, 3} << 1003 << sha256;
        QTest::addRow("%sbacklog smaller than a block", kind)
            << qint64(1) << QList<int>{300000, 1, 700000, 5} << 1000006 << sha256;
        QTest::addRow("%sreset drops what came before", kind)
            << qint64(1 << 20) << QList<int>{500000, 7, -1, 1234, 99} << 1333 << sha256;
    }
}

void tst_filedigests::digestOfBlocks()
{
    QFETCH(qint64, backlogLimit);
    QFETCH(QList<int>, blocks);
    QFETCH(int, resultsAfterReset);
    QFETCH(bool, withSha256);

    BackgroundDigests digests(backlogLimit);
    digests.reset(withSha256);
    QByteArray sinceReset;
    quint32 seed = 1;
    for (int size : blocks) {
        if (size < 0) {
            digests.reset(withSha256);
            sinceReset.clear();
            continue;
        }
        const QByteArray block = TestEnv::randomBytes(size, seed++);
        digests.add(block);
        sinceReset += block;
    }
    QCOMPARE(sinceReset.size(), resultsAfterReset);
    const QString expected = QString::fromLatin1(TestEnv::md5Hex(sinceReset));
    const QString expectedSha256 = withSha256 ? QString::fromLatin1(TestEnv::sha256Hex(sinceReset)) : QString();
    QCOMPARE(digests.digests().md5Hex(), expected);
    QCOMPARE(digests.digests().md5Hex(), expected);
    QCOMPARE(digests.digests().sha256Hex(), expectedSha256);

    // A copy goes on from the same state; the original is left as it was.
    FileDigests copy = digests.digests();
    const QByteArray more = TestEnv::randomBytes(4097, seed);
    copy.add(more);
    QCOMPARE(copy.md5Hex(), QString::fromLatin1(TestEnv::md5Hex(sinceReset + more)));
    QCOMPARE(copy.sha256Hex(), withSha256 ? QString::fromLatin1(TestEnv::sha256Hex(sinceReset + more)) : QString());
    QCOMPARE(digests.digests().md5Hex(), expected);
}

QTEST_GUILESS_MAIN(tst_filedigests)
#include "tst_filedigests.moc"
