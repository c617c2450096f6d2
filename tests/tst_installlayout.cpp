// The paths of the install directory and the two path normalisers: which path takes which
// order of passes, and where the orders part.

#include "installlayout.h"
#include "pathnormalise.h"

#include <QtTest>

class tst_installlayout : public QObject
{
    Q_OBJECT
private slots:
    void normalisers_data();
    void normalisers();
    void fromArgument_data();
    void fromArgument();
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

void tst_installlayout::fromArgument_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("versionConfig"); // breakconfig.ini is joined the same way
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("releaseFile"); // of 12/1.0, "bin/a.dll"

    QTest::newRow("clean") << "/srv/inst" << "/srv/inst" << "/srv/inst/versionConfig.ini"
                           << "/srv/inst/policy.json" << "/srv/inst/12/1.0/bin/a.dll";
    QTest::newRow("Windows separators")
        << "C:\\agent\\inst" << "C:/agent/inst" << "C:/agent/inst/versionConfig.ini"
        << "C:/agent/inst/policy.json" << "C:/agent/inst/12/1.0/bin/a.dll";
    // Only the policy's path is collapsed here; the settings store collapses its own paths
    // as it opens them, and the worker its target.
    QTest::newRow("trailing slash") << "/srv/inst/" << "/srv/inst/" << "/srv/inst//versionConfig.ini"
                                    << "/srv/inst/policy.json" << "/srv/inst//12/1.0/bin/a.dll";
    QTest::newRow("three slashes") << "/srv///inst" << "/srv//inst" << "/srv//inst/versionConfig.ini"
                                   << "/srv/inst/policy.json" << "/srv//inst/12/1.0/bin/a.dll";
    QTest::newRow("trailing backslash") << "inst\\" << "inst/" << "inst//versionConfig.ini"
                                        << "inst/policy.json" << "inst//12/1.0/bin/a.dll";
    QTest::newRow("relative") << "." << "." << "./versionConfig.ini" << "./policy.json" << "./12/1.0/bin/a.dll";
}

void tst_installlayout::fromArgument()
{
    QFETCH(QString, argument);
    QFETCH(QString, root);
    QFETCH(QString, versionConfig);
    QFETCH(QString, policy);
    QFETCH(QString, releaseFile);

    const InstallLayout layout = InstallLayout::FromArgument(argument);
    QCOMPARE(layout.root(), root);
    QCOMPARE(layout.versionConfigPath(), versionConfig);
    QCOMPARE(layout.resumeFilePath(), QString(versionConfig).replace("versionConfig.ini", "breakconfig.ini"));
    QCOMPARE(layout.policyPath(), policy);
    QCOMPARE(layout.signaturePath(), policy + ".sig");
    QCOMPARE(layout.releaseFilePath(12, "1.0", "bin/a.dll"), releaseFile);
}

QTEST_GUILESS_MAIN(tst_installlayout)
#include "tst_installlayout.moc"
