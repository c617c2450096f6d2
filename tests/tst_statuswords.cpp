// The example client's reading of the agent's standard output: the two status words, written
// back to back without separators, in reads that may end inside a word.

#include "statuswords.h"

#include <QtTest>

// Each row is a list of reads and the words they must yield. The test passes the reads in order to
// a single splitter and compares all the words returned, so order and repeats count, but not which
// read yielded a word.
class tst_statuswords : public QObject
{
    Q_OBJECT

private slots:
    void split_data();
    void split();
};

void tst_statuswords::split_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("one word") << QList<QByteArray>{"Update_Success"} << QStringList{"Update_Success"};
    QTest::newRow("two cycles of force") << QList<QByteArray>{"forceforce"} << QStringList{"force", "force"};
    QTest::newRow("both, back to back") << QList<QByteArray>{"Update_Successforce"}
                                        << QStringList{"Update_Success", "force"};
    // The third read ends the first word and begins the next: "cess" completes Update_Success,
    // "fo" waits for "rce".
    QTest::newRow("a word over two reads") << QList<QByteArray>{"Upd", "ate_Suc", "cessfo", "rce"}
                                           << QStringList{"Update_Success", "force"};
    // Nineteen reads of one byte, so every word is cut at each possible place.
    QTest::newRow("byte by byte") << [] {
        QList<QByteArray> bytes;
        for (char c : QByteArray("forceUpdate_Success"))
            bytes << QByteArray(1, c);
        return bytes;
    }() << QStringList{"force", "Update_Success"};
    QTest::newRow("a word not yet whole") << QList<QByteArray>{"forceUpdate_"} << QStringList{"force"};
    // The stray "xx" and the newline must yield nothing and not hide the word after them.
    QTest::newRow("bytes that are no word") << QList<QByteArray>{"xxforce\nUpdate_Success"}
                                            << QStringList{"force", "Update_Success"};
}

void tst_statuswords::split()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, words);
    // Declared outside the loop because a word's beginning, such as "Upd", must outlast the read
    // that brought it.
    StatusWords splitter;
    QStringList seen;
    for (const QByteArray &read : reads)
        seen += splitter.feed(read);
    QCOMPARE(seen, words);
}

QTEST_APPLESS_MAIN(tst_statuswords)
#include "tst_statuswords.moc"
