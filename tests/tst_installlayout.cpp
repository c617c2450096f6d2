// The paths of the install directory and the two path normalisers: which path takes which
// order of passes, and where the orders part.

#include "pathrules.h"

#include <QtTest>

class tst_installlayout : public QObject
{
    Q_OBJECT
private slots:
    void normalisers_data();
    void normalisers();
};

void tst_installlayout::normalisers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("given"); // NormaliseGivenPath: "\" first
    QTest::addColumn<QString>("local"); // NormaliseLocalPath: "//" first

    QTest::newRow("clean") << "/a/b" << "/a/b" << "/a/b";
    QTest::newRow("Windows separators") << "C:\\a\\b" << "C:/a/b" << "C:/a/b";
    QTest::newRow("doubled slash") << "/a//b" << "/a/b" << "/a/b";
    QTest::newRow("three slashes become two") << "/a///b" << "/a//b" << "/a//b";
    // The orders part where a backslash meets a slash or another backslash.
    QTest::newRow("doubled backslash") << "a\\\\b" << "a/b" << "a//b";
    QTest::newRow("backslash before slash") << "a\\/b" << "a/b" << "a//b";
    QTest::newRow("slash before backslash") << "a/\\b" << "a/b" << "a//b";
    QTest::newRow("network path") << "\\\\host\\share" << "/host/share" << "//host/share";
    QTest::newRow("trailing separators") << "/a\\/" << "/a/" << "/a//";
}

void tst_installlayout::normalisers()
{
    QFETCH(QString, path);
    QFETCH(QString, given);
    QFETCH(QString, local);

    QCOMPARE(NormaliseGivenPath(path), given);
    QCOMPARE(NormaliseLocalPath(path), local);
}

QTEST_GUILESS_MAIN(tst_installlayout)
#include "tst_installlayout.moc"
