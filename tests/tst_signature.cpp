// The release keys the agent trusts, and the check of a policy against them: the signature
// over the policy's exact bytes, and the release the policy names.

#include "logcapture.h"
#include "platform.h"
#include "policysignature.h"
#include "releasekeys.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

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

// Keys under which anyone can sign: 32 zero bytes (a point of order 4) and 01 followed by
// 31 zero bytes (the neutral point). Under them the constant signature R = the neutral
// point, S = 0 verifies for one message in four, or for every message.
const QByteArray ZeroKey(32, '\0');
const QByteArray NeutralKey = QByteArray(1, '\1') + QByteArray(31, '\0');
const QByteArray ForgedSignature = QByteArray(1, '\1') + QByteArray(63, '\0');
// A policy whose challenge under ZeroKey is a multiple of four.
const QByteArray ForgedPolicy = "{\"softwareId\": 7, \"version\": \"1.0\", \"files\": [], \"n\": 0}\n";
// y = p, the field prime itself: the other spelling of y = 0, a point of order 4. OpenSSL
// reads it without complaint, and under it the constant forgery verifies for this policy.
const QByteArray FieldPrimeKey = QByteArray::fromHex("ed" + QByteArray(60, 'f') + "7f");
const QByteArray ForgedPolicyUnderFieldPrime = "{\"softwareId\": 7, \"version\": \"1.0\", \"files\": [], \"n\": 3}\n";

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

class tst_signature : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void keyEntries_data();
    void keyEntries();
    void keysBesideTheExecutable();
    void configuredKeysFailClosed_data();
    void configuredKeysFailClosed();
    void writableKeyFile_data();
    void writableKeyFile();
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
    QTest::addColumn<QString>("why"); // of each entry ignored

    const QString key = base64Key(1);
    const QString noKey = "is not the base64 text of a 32-byte key; ignored";
    const QString smallOrder = "is a key of small order, under which anyone can sign; ignored";
    QTest::newRow("one key") << QStringList{key} << 1 << 0 << QString();
    QTest::newRow("space and CR around") << QStringList{"  " + key + " \r"} << 1 << 0 << QString();
    QTest::newRow("blank lines and comments")
        << QStringList{"", "   ", "# the 2026 key", key, "#" + base64Key(2)} << 1 << 0 << QString();
    QTest::newRow("two keys and three that are none")
        << QStringList{key, "not a key!", base64Key(2), key.left(40), key + key} << 2 << 3 << noKey;
    QTest::newRow("31 bytes") << QStringList{base64(QByteArray(31, 'k'))} << 0 << 1 << noKey;
    QTest::newRow("33 bytes") << QStringList{base64(QByteArray(33, 'k'))} << 0 << 1 << noKey;
    // One spelling per key: the text must be what encoding the key gives.
    QTest::newRow("padding left out") << QStringList{key.left(43)} << 0 << 1 << noKey;
    QTest::newRow("bits set past the key")
        << QStringList{base64(QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"))
                           .replace(42, 1, 'x')}
        << 0 << 1 << noKey;
    QTest::newRow("32 zero bytes") << QStringList{base64(ZeroKey), key} << 1 << 1 << smallOrder;
    QTest::newRow("01 and 31 zero bytes") << QStringList{base64(NeutralKey)} << 0 << 1 << smallOrder;
    QTest::newRow("a point of order 8, sign bit set")
        << QStringList{base64(QByteArray::fromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"))}
        << 0 << 1 << smallOrder;
    QTest::newRow("the neutral point spelt y = p + 1")
        << QStringList{base64(QByteArray::fromHex("ee" + QByteArray(60, 'f') + "7f"))} << 0 << 1
        << "is a key in a non-canonical encoding; ignored";
    // The boundary: y = p is already past the last canonical y.
    QTest::newRow("y = 0 spelt y = p") << QStringList{base64(FieldPrimeKey)} << 0 << 1
                                       << "is a key in a non-canonical encoding; ignored";
}

void tst_signature::keyEntries()
{
    QFETCH(QStringList, entries);
    QFETCH(int, keys);
    QFETCH(int, ignored);
    QFETCH(QString, why);

    LogCapture log;
    const ReleaseKeys parsed = ParseReleaseKeys(entries, "the test's keys");

    QCOMPARE(parsed.size(), keys);
    for (const QByteArray &key : parsed)
        QCOMPARE(key.size(), ReleaseKeySize);
    QCOMPARE(log.count("; ignored"), ignored);
    if (ignored > 0)
        QCOMPARE(log.count("of the test's keys " + why), ignored);
}

// The file beside the executable adds to the built-in keys. A line that is no key is named
// by its place, never by its text: someone may have pasted a private key there.
void tst_signature::keysBesideTheExecutable()
{
    ReleaseKeys builtIn;
    {
        LogCapture log;
        const ReleaseKeyring ring = LoadReleaseKeys();
        builtIn = ring.keys;
        QCOMPARE(log.count("no release keys: releases are not signature-checked"), ring.required ? 0 : 1);
    }
    // The middle line of a PEM private key: its DER form, the prefix and the 32-byte seed.
    const QByteArray privateKeyLine =
        (QByteArray::fromHex("302e020100300506032b657004220420") + QByteArray(32, 's')).toBase64();
    QVERIFY(TestEnv::writeFile(keyFile(), "# release keys\n" + base64Key(1).toLatin1() + "\n\n" + privateKeyLine
                                              + "\r\n" + base64Key(2).toLatin1() + "\r\n"));

    LogCapture log;
    const ReleaseKeyring ring = LoadReleaseKeys();
    const ReleaseKeys keys = ring.keys;

    QVERIFY(ring.required);
    const ReleaseKeys fromFile{TestEnv::signer(1).publicKey(), TestEnv::signer(2).publicKey()};
    QCOMPARE(keys, builtIn + fromFile);
    QCOMPARE(log.count("entry 4 of " + keyFile() + " is not"), 1);
    QCOMPARE(log.count(QString::fromLatin1(privateKeyLine)), 0);
    QCOMPARE(log.count(QString("policies must be signed with one of the %1 release keys").arg(keys.size())), 1);
}

void tst_signature::configuredKeysFailClosed_data()
{
    QTest::addColumn<QString>("builtIn");
    // "<none>": no key file; "<directory>": a directory in its place; "<dangling link>": a
    // link in its place to nothing
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("keys");
    QTest::addColumn<QString>("logged"); // <file> stands for the key file's path

    const QByteArray key = base64Key(1).toLatin1();
    const QString refused = "; every policy will be refused";
    const QString noneOfOne = "no usable release key: none of the 1 entries of <file> is a usable key" + refused;
    QByteArray typo = key;
    typo[10] = '!';
    QTest::newRow("the only key has a typo") << QString() << typo + "\n" << 0 << noneOfOne;
    QTest::newRow("the only key is 31 bytes") << QString() << QByteArray(31, 'k').toBase64() << 0 << noneOfOne;
    QTest::newRow("a PEM block")
        << QString()
        << "-----BEGIN PUBLIC KEY-----\n" + (QByteArray::fromHex("302a300506032b6570032100") + TestEnv::signer(1).publicKey()).toBase64()
               + "\n-----END PUBLIC KEY-----\n"
        << 0 << "no usable release key: none of the 3 entries of <file> is a usable key" + refused;
    QTest::newRow("the placeholder key of zeros") << QString() << ZeroKey.toBase64() << 0 << noneOfOne;
    QTest::newRow("comments only") << QString() << QByteArray("# the publisher's key goes here\n") << 0
                                   << "no usable release key: <file> holds no key" + refused;
    QTest::newRow("a directory") << QString() << QByteArray("<directory>") << 0
                                 << "no usable release key: <file> is a directory" + refused;
    // A key file moved away or on a volume not mounted: the link still says one was meant.
    QTest::newRow("a dangling link") << QString() << QByteArray("<dangling link>") << 0
        << "no usable release key: <file> cannot be read (No such file or directory)" + refused;
    QTest::newRow("built in: entries that are no keys") << "not-a-key;AAAA" << QByteArray("<none>") << 0
        << "no usable release key: none of the 2 entries of the built-in release keys is a usable key" + refused;
    QTest::newRow("built in: the neutral point") << base64(NeutralKey) << QByteArray("<none>") << 0
        << "no usable release key: none of the 1 entries of the built-in release keys is a usable key" + refused;
    // One usable key is enough; the broken one is logged by its place and left out.
    QTest::newRow("a good key beside a broken one") << QString() << key + "\n" + typo << 1
                                                     << "policies must be signed with one of the 1 release keys";
}

// A key that was meant to be there and cannot be used must not turn the check off. Only a
// missing file and an empty built-in setting mean that no keys are configured.
void tst_signature::configuredKeysFailClosed()
{
    QFETCH(QString, builtIn);
    QFETCH(QByteArray, file);
    QFETCH(int, keys);
    QFETCH(QString, logged);

    QTemporaryDir dir;
    const QString path = dir.filePath("release-keys.txt");
    if (file == "<directory>")
        QVERIFY(QDir().mkpath(path));
    else if (file == "<dangling link>")
        QVERIFY(QFile::link(dir.filePath("moved-away.txt"), path));
    else if (file != "<none>")
        QVERIFY(TestEnv::writeFile(path, file));
    LogCapture log;

    const ReleaseKeyring ring = LoadReleaseKeys(builtIn, path);

    QVERIFY(ring.required);
    QCOMPARE(ring.keys.size(), keys);
    QCOMPARE(log.count(QString(logged).replace("<file>", path)), 1);
    QCOMPARE(log.count("no release keys"), 0);
    QCOMPARE(log.count("no usable release key"), keys == 0 ? 1 : 0);
}

void tst_signature::writableKeyFile_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("warned");
    QTest::newRow("group may write") << 0664 << true;
    QTest::newRow("others may write") << 0606 << true;
    QTest::newRow("only the owner may write") << 0644 << false;
}

// Whoever can write the key file can add a key of their own.
void tst_signature::writableKeyFile()
{
    QFETCH(int, mode);
    QFETCH(bool, warned);
#if PORTABLE_BUILD()
    if (warned)
        QSKIP("a key file that group or others may write is warned about only where files carry POSIX "
              "permissions; the portable side does not look at who may write the file");
#endif

    QTemporaryDir dir;
    const QString path = dir.filePath("release-keys.txt");
    QVERIFY(TestEnv::writeFile(path, base64Key(1).toLatin1()));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    LogCapture log;

    const ReleaseKeyring ring = LoadReleaseKeys(QString(), path);

    QCOMPARE(ring.keys.size(), 1);
    QCOMPARE(log.count(path + " is writable by group or others"), warned ? 1 : 0);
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
    // The constant forgery verifies under these keys for every policy, or for one in four
    // (this policy is such a one); the keys are never used.
    QTest::newRow("forged, under the neutral point") << policy << ForgedSignature.toBase64()
                                                     << ReleaseKeys{NeutralKey} << untrusted;
    QTest::newRow("forged, under 32 zero bytes") << ForgedPolicy << ForgedSignature.toBase64()
                                                 << ReleaseKeys{ZeroKey} << untrusted;
    QTest::newRow("forged, under y = p") << ForgedPolicyUnderFieldPrime << ForgedSignature.toBase64()
                                         << ReleaseKeys{FieldPrimeKey} << untrusted;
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
