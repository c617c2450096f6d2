// Turns a directory of release files into what the agent fetches: the files laid out for
// a static HTTP host, and a policy.json that lists each of them with its MD5 and SHA-256
// digests and its size, optionally signed; and offers the release in the version service's
// answer that the same host serves.
//
//   publish_release [--software-id N --version V] [--key FILE | --md5-only] [--include-hidden]
//                   [--previous DIR]... [offer options] <release-dir> <output-dir>
//   publish_release --service-answer FILE --software-id N --version V [offer options]
//   publish_release --public-key FILE
//
// Paths in the policy are relative, with "/" separators, sorted; digests are lower-case
// hex. The whole release is judged before anything is written: links, names the agent would
// refuse, names Windows cannot create and names that differ only in letter case are refused,
// and the output directory stays as it was. Entries whose name starts with "." (.git, say)
// are left out unless --include-hidden is given. With --key (a PEM Ed25519 private key, as
// `openssl genpkey -algorithm ed25519` writes it) the tool also writes policy.json.sig, the
// base64 signature of policy.json's exact bytes; a signed policy names its release, so
// --software-id and --version go with it. --public-key prints the base64 public key of such
// a file, a line for release-keys.txt.
//
// With --previous DIR (an earlier output directory of this tool; repeatable), each file that
// differs from the file at its path in such a release also gets a patch from that file (see
// releasepatch.h), kept when it is smaller than 80 % of the file. The policy lists a file's
// patches beside its digests, which stay as they are: an agent that knows no patch fetches
// the file whole.
//
// With --service-answer FILE the release is also offered in that answer (see
// serviceanswer.h): the file is created, or the release replaces its item's offer in it or
// joins the others. Without the two directories only the offer is made, for a release
// published before or elsewhere.

#include "download/filedigests.h"
#include "pathrules.h"
#include "releasepatch.h"
#include "releasesigning.h"
#include "releasetree.h"
#include "requestdefaults.h"
#include "serviceanswer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QStringList>
#include <QTextStream>

#include <optional>

namespace {

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

const char Usage[] =
    "usage: publish_release [--software-id N --version V] [--key FILE | --md5-only] [--include-hidden]\n"
    "                       [--previous DIR]...\n"
    "                       [--service-answer FILE --release-id N --policy-url URL [--version-type T]\n"
    "                        [--software-tag TAG] [--service-url URL --callback-url URL --product-id N]]\n"
    "                       <release-dir> <output-dir>\n"
    "       publish_release --service-answer FILE --software-id N --version V --release-id N --policy-url URL ...\n"
    "       publish_release --public-key FILE\n";

// What the command line asks for, checked for sense before any file is touched.
struct Request
{
    QString releaseDir;  // empty: only the offer is made
    QString outputDir;
    std::optional<int> softwareId;
    QString version;
    ReleaseSigner signer;
    bool md5Only = false;
    bool includeHidden = false;
    QStringList previousDirs;
    QString answerPath;  // empty: no offer
    ServiceAddresses addresses;
    ServiceOffer offer;
};

// A whole number from an option's value, or nothing with a message.
std::optional<int> WholeNumber(const QCommandLineParser &parser, const QString &name)
{
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (ok)
        return value;
    err() << "--" << name << " takes a whole number: " << parser.value(name) << "\n";
    return std::nullopt;
}

// The offer's options; false with a message when they do not make one.
bool ReadOffer(const QCommandLineParser &parser, Request *request)
{
    if (!request->softwareId || request->version.isEmpty() || !parser.isSet("release-id")
        || !parser.isSet("policy-url")) {
        err() << "an offer needs --software-id, --version, --release-id and --policy-url\n";
        return false;
    }
    const std::optional<int> releaseId = WholeNumber(parser, "release-id");
    if (!releaseId)
        return false;
    for (const QString &name : QStringList{"policy-url", "service-url", "callback-url"}) {
        if (parser.isSet(name) && !IsHttpAddress(parser.value(name))) {
            err() << "--" << name << " takes an http or https address: " << parser.value(name) << "\n";
            return false;
        }
    }
    if (parser.isSet("product-id")) {
        request->addresses.productId = WholeNumber(parser, "product-id");
        if (!request->addresses.productId)
            return false;
    }
    request->answerPath = parser.value("service-answer");
    request->addresses.url = parser.value("service-url");
    request->addresses.callbackUrl = parser.value("callback-url");
    request->offer = ServiceOffer{*request->softwareId,       request->version,
                                  parser.value("version-type"), *releaseId,
                                  parser.value("software-tag"), parser.value("policy-url")};
    return true;
}

// 0 with `request` filled, else the exit code.
int ReadRequest(const QCommandLineParser &parser, Request *request)
{
    const QStringList args = parser.positionalArguments();
    const bool offerOnly = args.isEmpty() && parser.isSet("service-answer");
    if (args.size() != 2 && !offerOnly) {
        err() << Usage;
        return 2;
    }
    if (!offerOnly) {
        request->releaseDir = args.at(0);
        request->outputDir = args.at(1);
    }
    if (parser.isSet("software-id")) {
        request->softwareId = WholeNumber(parser, "software-id");
        if (!request->softwareId)
            return 2;
    }
    if (parser.isSet("version")) {
        request->version = parser.value("version");
        if (!IsSafeVersion(request->version)) {
            err() << "refusing a version the agent would reject: " << request->version << "\n";
            return 2;
        }
    }
    request->md5Only = parser.isSet("md5-only");
    request->includeHidden = parser.isSet("include-hidden");
    request->previousDirs = parser.values("previous");
    if (!request->previousDirs.isEmpty() && request->md5Only) {
        err() << "patches name their sources by SHA-256: --previous goes without --md5-only\n";
        return 2;
    }
    if (parser.isSet("key")) {
        if (!request->softwareId || request->version.isEmpty()) {
            err() << "a signed policy names its release: --key needs --software-id and --version\n";
            return 2;
        }
        if (request->md5Only) {
            err() << "a signed policy lists SHA-256 and size: --key goes without --md5-only\n";
            return 2;
        }
        QString error;
        request->signer = ReleaseSigner::fromPemFile(parser.value("key"), &error);
        if (!request->signer.isValid()) {
            err() << error << "\n";
            return 2;
        }
    }
    if (parser.isSet("service-answer") && !ReadOffer(parser, request))
        return 2;
    return 0;
}

// The policy's entry for one file, read once for both digests and the size; empty when it
// cannot be read.
QJsonObject DescribeFile(const QString &source, const QString &path, bool md5Only)
{
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    FileDigests digests(!md5Only);
    qint64 size = 0;
    QByteArray block;
    while (!(block = file.read(1024 * 1024)).isEmpty()) {
        digests.add(block);
        size += block.size();
    }
    const QString md5 = digests.md5Hex();
    const QString sha256 = digests.sha256Hex();
    if (file.error() != QFileDevice::NoError || md5.isEmpty() || (!md5Only && sha256.isEmpty()))
        return QJsonObject();
    if (md5Only)
        return QJsonObject{{"path", path}, {"md5", md5}};
    return QJsonObject{{"path", path}, {"md5", md5}, {"sha256", sha256}, {"size", double(size)}};
}

bool CopyFile(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    if (QFile::exists(to) && !QFile::remove(to))
        return false;
    return QFile::copy(from, to);
}

bool WriteWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// An earlier release that patches are made from: its output directory, and its policy's
// entry for each path.
struct PreviousRelease
{
    QString dir;
    QHash<QString, QJsonObject> files;
};

// The earlier releases of --previous; a line in `problems` for each that cannot be read.
QList<PreviousRelease> ReadPrevious(const QStringList &dirs, QStringList *problems)
{
    QList<PreviousRelease> releases;
    for (const QString &dir : dirs) {
        QFile file(QDir(dir).filePath("policy.json"));
        const QJsonDocument policy =
            file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
        if (!policy.object().value("files").isArray()) {
            *problems << "--previous " + dir + ": no policy.json with a list of files";
            continue;
        }
        PreviousRelease release{dir, {}};
        for (const QJsonValue &entry : policy.object().value("files").toArray())
            release.files.insert(entry.toObject().value("path").toString(), entry.toObject());
        releases << release;
    }
    return releases;
}

// What the patches of a release add up to, for the closing line.
struct PatchTally
{
    int patches = 0;
    qint64 patchBytes = 0;
    int patchedFiles = 0;
    qint64 patchedFileBytes = 0;
    int wholeFiles = 0; // changed files that got no patch
};

// Whether the earlier file is still what its policy lists: a patch made from anything else
// would lead no agent to the file.
bool MatchesListing(const QJsonObject &actual, const QJsonObject &listed)
{
    if (!SameDigest(actual.value("md5").toString(), listed.value("md5").toString()))
        return false;
    if (listed.contains("sha256") && !SameDigest(actual.value("sha256").toString(), listed.value("sha256").toString()))
        return false;
    return !listed.contains("size") || listed.value("size").toDouble() == actual.value("size").toDouble();
}

// The patches for the file `entry` describes, from each earlier release that holds other
// bytes at its path, written below the output directory. False on an error, said.
bool MakePatches(const QString &filePath, const QJsonObject &entry, const QList<PreviousRelease> &previous,
                 const QDir &output, QJsonArray *patches, PatchTally *tally)
{
    const QString path = entry.value("path").toString();
    const QString sha256 = entry.value("sha256").toString();
    const qint64 size = qint64(entry.value("size").toDouble());
    QSet<QString> sources{sha256};
    bool changed = false;
    for (const PreviousRelease &release : previous) {
        const auto listed = release.files.constFind(path);
        if (listed == release.files.constEnd())
            continue;
        const QString earlierPath = QDir(release.dir).filePath(path);
        const QJsonObject earlier = DescribeFile(earlierPath, path, false);
        if (earlier.isEmpty() || !MatchesListing(earlier, *listed)) {
            err() << "no patch from " << Printable(earlierPath) << ": it is not the file its policy lists\n";
            continue;
        }
        const QString from = earlier.value("sha256").toString();
        if (from == sha256)
            return true; // unchanged since that release: an agent that holds it keeps it
        changed = true;
        if (sources.contains(from))
            continue;
        sources.insert(from);
        const QString name = PatchDirName + "/" + from + "-" + sha256 + ".zst";
        QDir().mkpath(output.filePath(PatchDirName));
        QSaveFile out(output.filePath(name));
        if (!out.open(QIODevice::WriteOnly)) {
            err() << "cannot write " << output.filePath(name) << ": " << out.errorString() << "\n";
            return false;
        }
        // Kept only when smaller than 80 % of the file.
        const MadePatch made = MakePatch(earlierPath, filePath, out, (4 * size + 4) / 5);
        if (made.result == MadePatch::Failed) {
            err() << "cannot make the patch of " << Printable(path) << ": " << made.why << "\n";
            return false;
        }
        if (made.result == MadePatch::TooLarge) {
            out.cancelWriting();
            continue;
        }
        if (!out.commit()) {
            err() << "cannot write " << output.filePath(name) << ": " << out.errorString() << "\n";
            return false;
        }
        patches->append(QJsonObject{
            {"source", QJsonObject{{"size", earlier.value("size")}, {"md5", earlier.value("md5")}, {"sha256", from}}},
            {"path", name},
            {"size", double(made.size)},
            {"sha256", made.sha256},
        });
        ++tally->patches;
        tally->patchBytes += made.size;
    }
    if (!patches->isEmpty()) {
        ++tally->patchedFiles;
        tally->patchedFileBytes += size;
    } else if (changed) {
        ++tally->wholeFiles;
        err() << "publishing " << Printable(path) << " whole: no patch is smaller than 80 % of it\n";
    }
    return true;
}

// Every refusal at once, so that one run shows all that must change.
bool Refused(const QStringList &problems)
{
    for (const QString &problem : problems)
        err() << problem << "\n";
    if (!problems.isEmpty())
        err() << "nothing written\n";
    return !problems.isEmpty();
}

// Copies the files and writes the policy, and its signature when there is a key.
int Publish(const Request &request)
{
    const QDir source(request.releaseDir);
    const QDir output(request.outputDir);
    if (!source.exists()) {
        err() << "no such directory: " << request.releaseDir << "\n";
        return 2;
    }
    const ReleaseTree tree = ScanReleaseTree(source.absolutePath(), request.includeHidden);
    QStringList written = tree.paths;
    if (!request.previousDirs.isEmpty())
        written << PatchDirName + "/patch";
    QStringList previousProblems;
    const QList<PreviousRelease> previous = ReadPrevious(request.previousDirs, &previousProblems);
    if (Refused(tree.problems + previousProblems) || Refused(OutputProblems(output.absolutePath(), written)))
        return 1;
    if (tree.skippedHidden > 0) {
        err() << "left out " << tree.skippedHidden
              << " hidden entries (names starting with \".\"); --include-hidden publishes them\n";
    }

    QJsonObject policy;
    if (request.softwareId)
        policy.insert("softwareId", *request.softwareId);
    if (!request.version.isEmpty())
        policy.insert("version", request.version);
    QJsonArray files;
    PatchTally tally;
    for (const QString &path : tree.paths) {
        QJsonObject file = DescribeFile(source.filePath(path), path, request.md5Only);
        if (file.isEmpty() || !CopyFile(source.filePath(path), output.filePath(path))) {
            err() << "cannot read or copy " << Printable(path) << "\n";
            return 1;
        }
        QJsonArray patches;
        if (!MakePatches(source.filePath(path), file, previous, output, &patches, &tally))
            return 1;
        if (!patches.isEmpty())
            file.insert("patches", patches);
        files.append(file);
    }
    policy.insert("files", files);
    policy.insert("actions", QJsonArray());

    QDir().mkpath(output.absolutePath());
    const QByteArray policyBytes = QJsonDocument(policy).toJson();
    if (!WriteWhole(output.filePath("policy.json"), policyBytes)) {
        err() << "cannot write " << output.filePath("policy.json") << "\n";
        return 1;
    }
    const QString signaturePath = output.filePath("policy.json.sig");
    if (request.signer.isValid()) {
        const QByteArray signature = request.signer.sign(policyBytes);
        if (signature.isEmpty() || !WriteWhole(signaturePath, signature.toBase64() + "\n")) {
            err() << "cannot sign or write " << signaturePath << "\n";
            return 1;
        }
    } else if (QFile::exists(signaturePath) && !QFile::remove(signaturePath)) {
        // An unsigned release keeps no signature of an earlier policy.
        err() << "cannot remove " << signaturePath << "\n";
        return 1;
    }
    err() << "published " << tree.paths.size() << " files to " << output.absolutePath()
          << (request.signer.isValid() ? ", signed" : "") << "\n";
    if (!previous.isEmpty()) {
        err() << "patches: " << tally.patches << " of " << tally.patchBytes << " bytes for " << tally.patchedFiles
              << " changed files of " << tally.patchedFileBytes << " bytes; " << tally.wholeFiles
              << " changed files whole\n";
    }
    return 0;
}

int PrintPublicKey(const QString &keyFile)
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
    parser.addOptions({
        {"software-id", "The software item the release belongs to.", "N"},
        {"version", "The release's version.", "V"},
        {"key", "Sign the policy with this PEM Ed25519 private key.", "FILE"},
        {"md5-only", "List MD5 alone for each file, without SHA-256 and size (unsigned policies only)."},
        {"include-hidden", "Publish entries whose name starts with \".\" as well."},
        {"previous", "Also publish patches from the files of this earlier output directory (repeatable).", "DIR"},
        {"public-key", "Print the base64 public key of this private key.", "FILE"},
        {"service-answer", "Offer the release in this version-service answer, created or merged into.", "FILE"},
        {"release-id", "The service's id of the release, sent back in installation reports.", "N"},
        {"policy-url", "The address the host serves the release's policy.json at.", "URL"},
        {"version-type", "\"force\" for a forced release; \"normal\" by default.", "T", "normal"},
        {"software-tag", "A tag the agent records with the release.", "TAG"},
        {"service-url", "The answer's address for later version queries.", "URL"},
        {"callback-url", "The answer's address for installation reports.", "URL"},
        {"product-id", "The answer's product id.", "N"},
    });
    parser.addPositionalArgument("release-dir", "The release's files.");
    parser.addPositionalArgument("output-dir", "Where the host serves the release from.");
    if (!parser.parse(app.arguments())) {
        err() << parser.errorText() << "\n" << Usage;
        return 2;
    }
    if (parser.isSet("public-key"))
        return PrintPublicKey(parser.value("public-key"));

    Request request;
    if (const int code = ReadRequest(parser, &request))
        return code;
    // The answer is judged before the release is published, and written after it: a host
    // never offers a release whose files are not all in place.
    QJsonObject answer;
    QString error;
    if (!request.answerPath.isEmpty()
        && (!ReadServiceAnswer(request.answerPath, &answer, &error)
            || !MergeServiceOffer(&answer, request.addresses, request.offer, &error))) {
        err() << request.answerPath << ": " << error << "\n";
        return 1;
    }
    if (!request.releaseDir.isEmpty()) {
        if (const int code = Publish(request))
            return code;
    }
    if (!request.answerPath.isEmpty()) {
        if (!WriteServiceAnswer(request.answerPath, answer, &error)) {
            err() << error << "\n";
            return 1;
        }
        err() << "offered software " << request.offer.softwareId << " version " << request.offer.version
              << " in " << request.answerPath << "\n";
    }
    return 0;
}
