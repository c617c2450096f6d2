// The digests of received bytes, computed on a thread of their own: whatever the pacing of
// the blocks and however small the backlog, the result is the digest of exactly the bytes
// given since the last reset, and it can be asked for again and again.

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

    QTest::newRow("nothing") << qint64(1 << 20) << QList<int>{} << 0;
    QTest::newRow("one block") << qint64(1 << 20) << QList<int>{65536} << 65536;
    QTest::newRow("empty blocks between") << qint64(1 << 20) << QList<int>{0, 1000, 0, 3} << 1003;
    QTest::newRow("backlog smaller than a block") << qint64(1) << QList<int>{300000, 1, 700000, 5} << 1000006;
    QTest::newRow("reset drops what came before") << qint64(1 << 20) << QList<int>{500000, 7, -1, 1234, 99} << 1333;
}

void tst_filedigests::digestOfBlocks()
{
    QFETCH(qint64, backlogLimit);
    QFETCH(QList<int>, blocks);
    QFETCH(int, resultsAfterReset);

    BackgroundDigests digests(backlogLimit);
    QByteArray sinceReset;
    quint32 seed = 1;
    for (int size : blocks) {
        if (size < 0) {
            digests.reset();
            sinceReset.clear();
            continue;
        }
        const QByteArray block = TestEnv::randomBytes(size, seed++);
        digests.add(block);
        sinceReset += block;
    }
    QCOMPARE(sinceReset.size(), resultsAfterReset);
    const QString expected = QString::fromLatin1(TestEnv::md5Hex(sinceReset));
    QCOMPARE(digests.digests().md5Hex(), expected);
    QCOMPARE(digests.digests().md5Hex(), expected);
}

QTEST_GUILESS_MAIN(tst_filedigests)
#include "tst_filedigests.moc"
