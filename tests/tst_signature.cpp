// The release keys the agent trusts, and the check of a policy against them: the signature
// over the policy's exact bytes, and the release the policy names.

#include "logcapture.h"
#include "policysignature.h"
#include "releasekeys.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QtTest>

namespace {

QString base64Key(int number)
{
    return QString::fromLatin1(TestEnv::signer(number).publicKey().toBase64());
}

QByteArray signatureText(int signer, const QByteArray &message)
{
    return TestEnv::signer(signer).sign(message).toBase64();
}

// A known answer (the second test vector of RFC 8032), so that a fault shared by the
// tests' signer and the agent's check cannot pass unseen.
const QByteArray KnownKey = QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const QByteArray KnownMessage = "r";
const QByteArray KnownSignature = QByteArray::fromHex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

} // namespace

class tst_signature : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void keyEntries_data();
    void keyEntries();
    void keysBesideTheExecutable();
    void signatures_data();
    void signatures();
    void releaseNamed_data();
    void releaseNamed();

private:
    QString keyFile() const { return QCoreApplication::applicationDirPath() + "/release-keys.txt"; }
};

void tst_signature::cleanup()
{
    QFile::remove(keyFile());
}

void tst_signature::keyEntries_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("ignored");

    const QString key = base64Key(1);
    QTest::newRow("one key") << QStringList{key} << 1 << 0;
    QTest::newRow("space and CR around") << QStringList{"  " + key + " \r"} << 1 << 0;
    QTest::newRow("blank lines and comments")
        << QStringList{"", "   ", "# the 2026 key", key, "#" + base64Key(2)} << 1 << 0;
    QTest::newRow("two keys and three that are none")
        << QStringList{key, "not a key!", base64Key(2), key.left(40), key + key} << 2 << 3;
    QTest::newRow("31 bytes") << QStringList{QString::fromLatin1(QByteArray(31, 'k').toBase64())} << 0 << 1;
    QTest::newRow("33 bytes") << QStringList{QString::fromLatin1(QByteArray(33, 'k').toBase64())} << 0 << 1;
}

void tst_signature::keyEntries()
{
    QFETCH(QStringList, entries);
    QFETCH(int, keys);
    QFETCH(int, ignored);

    LogCapture log;
    const ReleaseKeys parsed = ParseReleaseKeys(entries, "the test's keys");

    QCOMPARE(parsed.size(), keys);
    for (const QByteArray &key : parsed)
        QCOMPARE(key.size(), ReleaseKeySize);
    QCOMPARE(log.count("of the test's keys is not the base64 text of a 32-byte key; ignored"), ignored);
}

// The file beside the executable adds to the built-in keys. A line that is no key is named
// by its place, never by its text: someone may have pasted a private key there.
void tst_signature::keysBesideTheExecutable()
{
    ReleaseKeys builtIn;
    {
        LogCapture log;
        builtIn = LoadReleaseKeys();
        QCOMPARE(log.count("no release keys: releases are not signature-checked"), builtIn.isEmpty() ? 1 : 0);
    }
    // The middle line of a PEM private key: its DER form, the prefix and the 32-byte seed.
    const QByteArray privateKeyLine =
        (QByteArray::fromHex("302e020100300506032b657004220420") + QByteArray(32, 's')).toBase64();
    QVERIFY(TestEnv::writeFile(keyFile(), "# release keys\n" + base64Key(1).toLatin1() + "\n\n" + privateKeyLine
                                              + "\r\n" + base64Key(2).toLatin1() + "\r\n"));

    LogCapture log;
    const ReleaseKeys keys = LoadReleaseKeys();

    const ReleaseKeys fromFile{TestEnv::signer(1).publicKey(), TestEnv::signer(2).publicKey()};
    QCOMPARE(keys, builtIn + fromFile);
    QCOMPARE(log.count("entry 4 of " + keyFile() + " is not"), 1);
    QCOMPARE(log.count(QString::fromLatin1(privateKeyLine)), 0);
    QCOMPARE(log.count(QString("policies must be signed with one of the %1 release keys").arg(keys.size())), 1);
}

void tst_signature::signatures_data()
{
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<ReleaseKeys>("keys");
    QTest::addColumn<QString>("problem"); // empty: the policy is the publisher's

    const QByteArray policy = "{\"softwareId\": 7, \"version\": \"1.0\", \"files\": []}\n";
    const ReleaseKeys first{TestEnv::signer(1).publicKey()};
    const ReleaseKeys both{TestEnv::signer(1).publicKey(), TestEnv::signer(2).publicKey()};
    const QString untrusted = "its signature verifies under none of the release keys";
    const QString malformed = "its signature is not the base64 text of 64 bytes";

    QTest::newRow("good") << policy << signatureText(1, policy) << first << QString();
    QTest::newRow("whitespace around") << policy << " \r\n\t" + signatureText(1, policy) + "\r\n\n" << first
                                       << QString();
    QTest::newRow("rotated: signed with the second of two keys") << policy << signatureText(2, policy) << both
                                                                 << QString();
    QTest::newRow("known answer") << KnownMessage << KnownSignature.toBase64() << ReleaseKeys{KnownKey} << QString();
    QTest::newRow("known answer, message changed")
        << QByteArray("s") << KnownSignature.toBase64() << ReleaseKeys{KnownKey} << untrusted;
    QTest::newRow("another key") << policy << signatureText(3, policy) << both << untrusted;
    QTest::newRow("one byte added to the policy") << policy + " " << signatureText(1, policy) << first << untrusted;
    QTest::newRow("signature of another policy") << policy << signatureText(1, policy + " ") << first << untrusted;
    QTest::newRow("empty") << policy << QByteArray(" \n") << first << "its signature is empty";
    QTest::newRow("not base64") << policy << QByteArray(88, '!') << first << malformed;
    QTest::newRow("hex, not base64") << policy << TestEnv::signer(1).sign(policy).toHex() << first << malformed;
    QTest::newRow("63 bytes") << policy << TestEnv::signer(1).sign(policy).left(63).toBase64() << first << malformed;
    QTest::newRow("65 bytes") << policy << (TestEnv::signer(1).sign(policy) + "x").toBase64() << first << malformed;
    QTest::newRow("space inside") << policy << signatureText(1, policy).insert(40, ' ') << first << malformed;
}

void tst_signature::signatures()
{
    QFETCH(QByteArray, policy);
    QFETCH(QByteArray, signature);
    QFETCH(ReleaseKeys, keys);
    QFETCH(QString, problem);

    QCOMPARE(PolicySignatureProblem(policy, signature, keys), problem);
}

void tst_signature::releaseNamed_data()
{
    QTest::addColumn<QJsonObject>("policy");
    QTest::addColumn<QString>("problem");

    QTest::newRow("the offered release") << QJsonObject{{"softwareId", 7}, {"version", "1.0"}} << QString();
    QTest::newRow("another item") << QJsonObject{{"softwareId", 8}, {"version", "1.0"}}
                                  << "it names software 8, not 7";
    QTest::newRow("another version") << QJsonObject{{"softwareId", 7}, {"version", "0.9"}}
                                     << "it names version \"0.9\", not \"1.0\"";
    QTest::newRow("version differs in form") << QJsonObject{{"softwareId", 7}, {"version", "1.00"}}
                                             << "it names version \"1.00\", not \"1.0\"";
    QTest::newRow("item as text") << QJsonObject{{"softwareId", "7"}, {"version", "1.0"}}
                                  << "it names software \"7\", not 7";
    QTest::newRow("item not whole") << QJsonObject{{"softwareId", 7.5}, {"version", "1.0"}}
                                    << "it names software 7.5, not 7";
    QTest::newRow("version as a number") << QJsonObject{{"softwareId", 7}, {"version", 1.0}}
                                         << "it names version 1, not \"1.0\"";
    QTest::newRow("names nothing") << QJsonObject{{"files", QJsonArray()}} << "it names software nothing, not 7";
}

void tst_signature::releaseNamed()
{
    QFETCH(QJsonObject, policy);
    QFETCH(QString, problem);

    QCOMPARE(PolicyReleaseProblem(policy, 7, "1.0"), problem);
}

QTEST_GUILESS_MAIN(tst_signature)
#include "tst_signature.moc"
