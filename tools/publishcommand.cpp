/*
 * Turns the command line into a PublishRequest and hands it to PublishRelease, whose result
 * becomes the exit code. RunPublishRelease first answers the requests that publish nothing: the
 * version, the help text or a public key. ReadRequest then fills the request in steps that lean on
 * earlier ones: software id and version are stored first, because the checks for signing and, in
 * ReadOffer, for an offer read them from there. A mistake in the command line is told on `err` and
 * gives 2.
 */
#include "publishcommand.h"

#include "pathrules.h"
#include "releasepublisher.h"
#include "releasesigning.h"
#include "requestdefaults.h"

#include <QCommandLineParser>
#include <QTextStream>

#include <optional>

// This text is what users see; the descriptions given to the parser in RunPublishRelease are never
// printed. An option added or changed there has to be changed here by hand too.
const char PublishReleaseUsage[] =
    "usage: publish_release [release options] [offer options] <release-dir> <output-dir>\n"
    "       publish_release --service-answer FILE --software-id N --version V --release-id N\n"
    "                       --policy-url URL [offer options]\n"
    "       publish_release --public-key FILE\n"
    "       publish_release --help | --version\n"
    "\n"
    "Copies <release-dir> into <output-dir> for a static HTTP host, with a policy.json that lists\n"
    "each file with its digests and size, and offers the release in a version-service answer.\n"
    "\n"
    "release options:\n"
    "  --software-id N        the software item the release belongs to\n"
    "  --version V            the release's version\n"
    "  --key FILE             sign the policy with this PEM Ed25519 private key (needs --software-id\n"
    "                         and --version)\n"
    "  --md5-only             list MD5 alone for each file, without SHA-256 and size (unsigned only)\n"
    "  --include-hidden       publish entries whose name starts with \".\" as well\n"
    "  --previous DIR         also publish patches from the files of this earlier output directory\n"
    "                         (repeatable)\n"
    "\n"
    "offer options:\n"
    "  --service-answer FILE  offer the release in this version-service answer, made or merged into\n"
    "  --release-id N         the service's id of the release, sent back in installation reports\n"
    "  --policy-url URL       the address the host serves the release's policy.json at\n"
    "  --version-type T       \"force\" for a forced release; \"normal\" by default\n"
    "  --software-tag TAG     a tag the agent records with the release\n"
    "  --service-url URL      the answer's address for later version queries\n"
    "  --callback-url URL     the answer's address for installation reports\n"
    "  --product-id N         the answer's product id\n"
    "\n"
    "  --public-key FILE      print the base64 public key of this private key, a line for\n"
    "                         release-keys.txt\n"
    "  --help                 print this text\n"
    "  --version              print the version of publish_release (given alone; with a value it\n"
    "                         is the release's)\n";

namespace {

// A whole number from an option's value, or nothing with a message.
std::optional<int> WholeNumber(const QCommandLineParser &parser, const QString &name, QTextStream &err)
{
    bool ok = false;
    // toInt clears `ok` for text such as "12.5", for an empty value and for numbers beyond int,
    // such as 3000000000; a negative number passes.
    const int value = parser.value(name).toInt(&ok);
    if (ok)
        return value;
    err << "--" << name << " takes a whole number: " << parser.value(name) << "\n";
    return std::nullopt;
}

// The offer's options; false with a message when they do not make one.
bool ReadOffer(const QCommandLineParser &parser, PublishRequest *request, QTextStream &err)
{
    // softwareId is an optional, so the test asks whether it was given, not whether it is zero:
    // --software-id 0 is accepted.
    if (!request->softwareId || request->version.isEmpty() || !parser.isSet("release-id")
        || !parser.isSet("policy-url")) {
        err << "an offer needs --software-id, --version, --release-id and --policy-url\n";
        return false;
    }
    const std::optional<int> releaseId = WholeNumber(parser, "release-id", err);
    if (!releaseId)
        return false;
    // The two service addresses may be left out and then stay empty; policy-url is known to be set
    // by now.
    for (const QString &name : QStringList{"policy-url", "service-url", "callback-url"}) {
        if (parser.isSet(name) && !IsHttpAddress(parser.value(name))) {
            err << "--" << name << " takes an http or https address: " << parser.value(name) << "\n";
            return false;
        }
    }
    if (parser.isSet("product-id")) {
        request->addresses.productId = WholeNumber(parser, "product-id", err);
        if (!request->addresses.productId)
            return false;
    }
    request->answerPath = parser.value("service-answer");
    request->addresses.url = parser.value("service-url");
    request->addresses.callbackUrl = parser.value("callback-url");
    // Without --version-type the parser's default, "normal", comes out here; a missing tag gives
    // an empty string.
    request->offer = ServiceOffer{*request->softwareId,       request->version,
                                  parser.value("version-type"), *releaseId,
                                  parser.value("software-tag"), parser.value("policy-url")};
    return true;
}

// 0 with `request` filled, else the exit code.
int ReadRequest(const QCommandLineParser &parser, PublishRequest *request, QTextStream &err)
{
    const QStringList args = parser.positionalArguments();
    // With --service-answer and no directories, only the offer is made and both directories stay
    // empty. A single directory is a usage error with or without that option, since args is then
    // neither empty nor two long.
    const bool offerOnly = args.isEmpty() && parser.isSet("service-answer");
    if (args.size() != 2 && !offerOnly) {
        err << PublishReleaseUsage;
        return 2;
    }
    if (!offerOnly) {
        request->releaseDir = args.at(0);
        request->outputDir = args.at(1);
    }
    if (parser.isSet("software-id")) {
        request->softwareId = WholeNumber(parser, "software-id", err);
        if (!request->softwareId)
            return 2;
    }
    if (parser.isSet("version")) {
        request->version = parser.value("version");
        if (!IsSafeVersion(request->version)) {
            err << "refusing a version the agent would reject: " << request->version << "\n";
            return 2;
        }
    }
    request->md5Only = parser.isSet("md5-only");
    request->includeHidden = parser.isSet("include-hidden");
    // values() keeps each --previous that was given, where value() would return the last one
    // alone.
    request->previousDirs = parser.values("previous");
    if (!request->previousDirs.isEmpty() && request->md5Only) {
        err << "patches name their sources by SHA-256: --previous goes without --md5-only\n";
        return 2;
    }
    if (parser.isSet("key")) {
        // Asked before the key file is read, so a command line that does not name the release
        // fails without touching the key.
        if (!request->softwareId || request->version.isEmpty()) {
            err << "a signed policy names its release: --key needs --software-id and --version\n";
            return 2;
        }
        if (request->md5Only) {
            err << "a signed policy lists SHA-256 and size: --key goes without --md5-only\n";
            return 2;
        }
        QString error;
        request->signer = ReleaseSigner::fromPemFile(parser.value("key"), &error);
        if (!request->signer.isValid()) {
            err << error << "\n";
            return 2;
        }
    }
    // Comes last because ReadOffer takes softwareId and version from the request: called earlier,
    // it would report them missing even when given.
    if (parser.isSet("service-answer") && !ReadOffer(parser, request, err))
        return 2;
    return 0;
}

// A key file that cannot be used gives 2, like a bad option, and nothing goes to `out`, so a
// script that appends the output to a list of keys adds no line.
int PrintPublicKey(const QString &keyFile, QTextStream &out, QTextStream &err)
{
    QString error;
    const ReleaseSigner signer = ReleaseSigner::fromPemFile(keyFile, &error);
    if (!signer.isValid()) {
        err << error << "\n";
        return 2;
    }
    out << signer.publicKey().toBase64() << "\n";
    return 0;
}

} // namespace

int RunPublishRelease(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    // --version names the release's version when it has a value; alone, it asks for ours.
    if (arguments.size() == 2 && arguments.at(1) == "--version") {
        // Left to the parser, a lone --version would fail as an option lacking its value. The size
        // tested is 2 because the program's name comes first.
        out << "publish_release " << PUBLISH_RELEASE_VERSION << "\n";
        return 0;
    }
    QCommandLineParser parser;
    parser.addOptions({
        {{"h", "help"}, "Print the usage."},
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
    // parse() only reports failure, where process() would print its own message and end the
    // program, past `out`, `err` and the returned code.
    if (!parser.parse(arguments)) {
        err << parser.errorText() << "\n" << PublishReleaseUsage;
        return 2;
    }
    // Once the line parses, help wins over whatever else is given, and a public key over a
    // publish: neither needs the directories that ReadRequest asks for.
    if (parser.isSet("help")) {
        out << PublishReleaseUsage;
        return 0;
    }
    if (parser.isSet("public-key"))
        return PrintPublicKey(parser.value("public-key"), out, err);
    PublishRequest request;
    // A code other than 0 ends the run before PublishRelease is called, so a bad command line
    // leaves the output directory and the answer untouched.
    if (const int code = ReadRequest(parser, &request, err))
        return code;
    return PublishRelease(request, err);
}
