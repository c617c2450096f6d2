// Turns a directory of release files into what the agent fetches: the files laid out for
// a static HTTP host, and a policy.json that lists each of them with its MD5 and SHA-256
// digests and its size, optionally signed; and offers the release in the version service's
// answer that the same host serves. `publish_release --help` shows the command line.
//
// Paths in the policy are relative, with "/" separators, sorted; digests are lower-case
// hex. The whole release is judged before anything is written: links, names the agent would
// refuse, names Windows cannot create and names that differ only in letter case are refused,
// and so is a link anywhere in the output directory, which stays as it was. Entries whose
// name starts with "." (.git, say) are left out unless --include-hidden is given. With --key
// (a PEM Ed25519 private key, as `openssl genpkey -algorithm ed25519` writes it) the tool
// also writes policy.json.sig, the base64 signature of policy.json's exact bytes; a signed
// policy names its release, so --software-id and --version go with it. --public-key prints
// the base64 public key of such a file, a line for release-keys.txt.
//
// With --previous DIR (an earlier output directory of this tool; repeatable), each file that
// differs from the file at its path in such a release also gets a patch from that file (see
// releasepatch.h), kept when it is smaller than 80 % of the file. The policy lists a file's
// patches beside its digests, which stay as they are: an agent that knows no patch fetches
// the file whole.
//
// With --service-answer FILE the release is also offered in that answer (see
// serviceanswer.h): the file is created, or the release becomes its item's one offer in it.
// Without the two directories only the offer is made, for a release published before or
// elsewhere.
//
// The work is done in the release_publishing library (publishcommand.h).

#include "publishcommand.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return RunPublishRelease(app.arguments(), out, err);
}
