// Turns a directory of release files into what the agent fetches: the files laid out for
// a static HTTP host, and a policy.json that lists each of them with its MD5 and SHA-256
// digests and its size, optionally signed.
//
//   publish_release [--software-id N --version V] [--key FILE] <release-dir> <output-dir>
//   publish_release --public-key FILE
//
// Paths in the policy are relative, with "/" separators, sorted; digests are lower-case
// hex. A path the agent would refuse is refused here too, before anything is written. With
// --key (a PEM Ed25519 private key, as `openssl genpkey -algorithm ed25519` writes it) the
// tool also writes policy.json.sig, the base64 signature of policy.json's exact bytes; a
// signed policy names its release, so --software-id and --version go with it.
// --public-key prints the base64 public key of such a file, a line for release-keys.txt.

#include "download/filedigests.h"
#include "pathrules.h"
#include "releasesigning.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>

namespace {

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// The policy's entry for one file, read once for both digests and the size; empty when it
// cannot be read.
QJsonObject describeFile(const QString &source, const QString &path)
{
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    FileDigests digests(true);
    qint64 size = 0;
    QByteArray block;
    while (!(block = file.read(1024 * 1024)).isEmpty()) {
        digests.add(block);
        size += block.size();
    }
    const QString md5 = digests.md5Hex();
    const QString sha256 = digests.sha256Hex();
    if (file.error() != QFileDevice::NoError || md5.isEmpty() || sha256.isEmpty())
        return QJsonObject();
    return QJsonObject{{"path", path}, {"md5", md5}, {"sha256", sha256}, {"size", double(size)}};
}

bool copyFile(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    if (QFile::exists(to) && !QFile::remove(to))
        return false;
    return QFile::copy(from, to);
}

bool writeWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

int printPublicKey(const QString &keyFile)
{
    QString error;
    const ReleaseSigner signer = ReleaseSigner::fromPemFile(keyFile, &error);
    if (!signer.isValid()) {
        err() << error << "\n";
        return 2;
    }
    QTextStream(stdout) << signer.publicKey().toBase64() << "\n";
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Publishes a directory of release files for a static HTTP host.");
    const QCommandLineOption softwareIdOption("software-id", "The software item the release belongs to.", "N");
    const QCommandLineOption versionOption("version", "The release's version.", "V");
    const QCommandLineOption keyOption("key", "Sign the policy with this PEM Ed25519 private key.", "FILE");
    const QCommandLineOption publicKeyOption("public-key", "Print the base64 public key of this private key.", "FILE");
    parser.addOptions({softwareIdOption, versionOption, keyOption, publicKeyOption});
    parser.addPositionalArgument("release-dir", "The release's files.");
    parser.addPositionalArgument("output-dir", "Where the host serves the release from.");
    const QString usage = "usage: publish_release [--software-id N --version V] [--key FILE] <release-dir> "
                          "<output-dir>\n       publish_release --public-key FILE\n";
    if (!parser.parse(app.arguments())) {
        err() << parser.errorText() << "\n" << usage;
        return 2;
    }
    if (parser.isSet(publicKeyOption))
        return printPublicKey(parser.value(publicKeyOption));

    const QStringList args = parser.positionalArguments();
    if (args.size() != 2) {
        err() << usage;
        return 2;
    }
    QJsonObject policy;
    if (parser.isSet(softwareIdOption)) {
        bool ok = false;
        const int softwareId = parser.value(softwareIdOption).toInt(&ok);
        if (!ok) {
            err() << "--software-id takes a whole number: " << parser.value(softwareIdOption) << "\n";
            return 2;
        }
        policy.insert("softwareId", softwareId);
    }
    if (parser.isSet(versionOption)) {
        if (!IsSafeVersion(parser.value(versionOption))) {
            err() << "refusing a version the agent would reject: " << parser.value(versionOption) << "\n";
            return 2;
        }
        policy.insert("version", parser.value(versionOption));
    }
    ReleaseSigner signer;
    if (parser.isSet(keyOption)) {
        if (!policy.contains("softwareId") || !policy.contains("version")) {
            err() << "a signed policy names its release: --key needs --software-id and --version\n";
            return 2;
        }
        QString error;
        signer = ReleaseSigner::fromPemFile(parser.value(keyOption), &error);
        if (!signer.isValid()) {
            err() << error << "\n";
            return 2;
        }
    }

    const QDir source(args.at(0));
    const QDir output(args.at(1));
    if (!source.exists()) {
        err() << "no such directory: " << args.at(0) << "\n";
        return 2;
    }

    QStringList paths;
    QDirIterator it(source.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(source.relativeFilePath(it.next()));
    paths.sort();

    for (const QString &path : paths) {
        if (path == "policy.json" || path == "policy.json.sig" || !IsSafeRelativePath(path)) {
            err() << "refusing path the agent would reject: " << path << "\n";
            return 1;
        }
    }

    QJsonArray files;
    for (const QString &path : paths) {
        const QJsonObject file = describeFile(source.filePath(path), path);
        if (file.isEmpty() || !copyFile(source.filePath(path), output.filePath(path))) {
            err() << "cannot read or copy " << path << "\n";
            return 1;
        }
        files.append(file);
    }
    policy.insert("files", files);
    policy.insert("actions", QJsonArray());

    QDir().mkpath(output.absolutePath());
    const QByteArray policyBytes = QJsonDocument(policy).toJson();
    if (!writeWhole(output.filePath("policy.json"), policyBytes)) {
        err() << "cannot write " << output.filePath("policy.json") << "\n";
        return 1;
    }
    const QString signaturePath = output.filePath("policy.json.sig");
    if (signer.isValid()) {
        const QByteArray signature = signer.sign(policyBytes);
        if (signature.isEmpty() || !writeWhole(signaturePath, signature.toBase64() + "\n")) {
            err() << "cannot sign or write " << signaturePath << "\n";
            return 1;
        }
    } else if (QFile::exists(signaturePath) && !QFile::remove(signaturePath)) {
        // An unsigned release keeps no signature of an earlier policy.
        err() << "cannot remove " << signaturePath << "\n";
        return 1;
    }
    err() << "published " << paths.size() << " files to " << output.absolutePath()
          << (signer.isValid() ? ", signed" : "") << "\n";
    return 0;
}
