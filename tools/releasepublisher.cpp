#include "releasepublisher.h"

#include "download/digest.h"
#include "download/filedigests.h"
#include "outputdir.h"
#include "pinneddir.h"
#include "previousrelease.h"
#include "releasepatch.h"
#include "releasetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTextStream>

#include <vector>

namespace {

constexpr qint64 BlockBytes = 1024 * 1024;

// What the patches of a release add up to, for the closing line.
struct PatchTally
{
    int patches = 0;
    qint64 patchBytes = 0;
    int patchedFiles = 0;
    qint64 patchedFileBytes = 0;
    int wholeFiles = 0; // changed files that got no patch
};

// Everything judged before a byte is written: what to read, from where, and where it goes.
struct Plan
{
    PinnedDir source;
    ReleaseTree tree;
    std::vector<PreviousRelease> previous;
};

// Whether the file an earlier policy lists is the file `entry` describes: an agent that
// holds that release has the file already. Known by SHA-256 where both list it.
bool SameFile(const QJsonObject &listed, const QJsonObject &entry)
{
    if (listed.contains("sha256"))
        return SameDigest(entry.value("sha256").toString(), listed.value("sha256").toString());
    return SameDigest(entry.value("md5").toString(), listed.value("md5").toString())
           && (!listed.contains("size") || listed.value("size").toDouble() == entry.value("size").toDouble());
}

// Whether the bytes a patch was made from are the file its policy lists: a patch from
// anything else would lead no agent to the file.
bool MatchesListing(const FileIdentity &actual, const QJsonObject &listed)
{
    if (!SameDigest(actual.md5, listed.value("md5").toString()))
        return false;
    if (listed.contains("sha256") && !SameDigest(actual.sha256, listed.value("sha256").toString()))
        return false;
    return !listed.contains("size") || listed.value("size").toDouble() == double(actual.size);
}

// Copies the release file at `path`, of `size` bytes when it was listed, below the output
// directory, and gives its policy entry, made from the very bytes written. `target` is the
// copy, left open for the patches. Empty, said, when it cannot be read or written.
QJsonObject CopyFile(const PinnedDir &source, const PinnedDir &output, const QString &path, qint64 size,
                     bool md5Only, OutputFile &target, QTextStream &err)
{
    QStringList dirs = path.split('/');
    const QString name = dirs.takeLast();
    QString why;
    QFile in;
    const PinnedDir from = source.walk(dirs, false, why);
    if (!from.isValid() || !from.openFile(name, in, QIODevice::ReadOnly, why)) {
        err << "cannot read " << Printable(why) << "\n";
        return QJsonObject();
    }
    if (!target.open(output, dirs, why)) {
        err << "cannot write " << Printable(path) << ": " << Printable(why) << "\n";
        return QJsonObject();
    }
    FileDigests digests(!md5Only);
    QByteArray block;
    qint64 copied = 0;
    while (copied < size) {
        block = in.read(qMin(BlockBytes, size - copied));
        if (block.isEmpty())
            break;
        digests.add(block);
        copied += block.size();
        if (target.file().write(block) != block.size()) {
            err << "cannot write " << Printable(target.pathOf(name)) << ": " << target.file().errorString() << "\n";
            return QJsonObject();
        }
    }
    char more = 0;
    if (copied != size || in.read(&more, 1) != 0) {
        err << "cannot publish " << Printable(path) << ": it changed while it was read (" << size
            << " bytes when listed)\n";
        return QJsonObject();
    }
    const QString md5 = digests.md5Hex();
    const QString sha256 = digests.sha256Hex();
    if (md5.isEmpty() || (!md5Only && sha256.isEmpty())) {
        err << "cannot compute the digests of " << Printable(path) << "\n";
        return QJsonObject();
    }
    if (!target.commit(name, why)) {
        err << Printable(why) << "\n";
        return QJsonObject();
    }
    if (md5Only)
        return QJsonObject{{"path", path}, {"md5", md5}};
    return QJsonObject{{"path", path}, {"md5", md5}, {"sha256", sha256}, {"size", double(size)}};
}

// The patches for the file `entry` describes, held open in `target`, from each earlier release
// that holds other bytes at its path, written below the output directory and listed in the
// entry. An earlier file that cannot be read as its policy lists it costs only its patch.
// False on an error, said.
bool MakePatches(const std::vector<PreviousRelease> &previous, QFile &target, const PinnedDir &output,
                 QJsonObject *entry, PatchTally *tally, QTextStream &err)
{
    const QString path = entry->value("path").toString();
    const QString sha256 = entry->value("sha256").toString();
    const qint64 size = qint64(entry->value("size").toDouble());
    QSet<QString> sources{sha256};
    QJsonArray patches;
    bool changed = false;
    bool tooLarge = false;
    for (const PreviousRelease &release : previous) {
        const QJsonObject listed = release.listed(path);
        if (listed.isEmpty() || SameFile(listed, *entry))
            continue; // an agent that holds that release keeps the file it has
        changed = true;
        if (sources.contains(listed.value("sha256").toString().toLower()))
            continue;
        const QString earlierPath = Printable(release.dir() + "/" + path);
        QString why;
        QFile earlier;
        qint64 earlierSize = 0;
        if (!release.open(path, earlier, &earlierSize, why)) {
            err << "no patch of " << Printable(path) << " from " << release.dir() << ": " << Printable(why) << "\n";
            continue;
        }
        if (listed.contains("size") && listed.value("size").toDouble() != double(earlierSize)) {
            err << "no patch from " << earlierPath << ": it is not the file its policy lists\n";
            continue;
        }
        OutputFile out;
        if (!out.open(output, {PatchDirName}, why)) {
            err << "cannot write a patch of " << Printable(path) << ": " << Printable(why) << "\n";
            return false;
        }
        // Kept only when smaller than 80 % of the file.
        const MadePatch made = MakePatch(earlier, earlierSize, target, size, out.file(), (4 * size + 4) / 5);
        if (made.result == MadePatch::Failed) {
            err << "cannot make the patch of " << Printable(path) << ": " << made.why << "\n";
            return false;
        }
        if (made.result == MadePatch::SourceUnreadable) {
            err << "no patch from " << earlierPath << ": " << made.why << "\n";
            continue;
        }
        if (made.result == MadePatch::TooLarge) {
            tooLarge = true;
            continue;
        }
        if (!MatchesListing(made.source, listed)) {
            err << "no patch from " << earlierPath << ": it is not the file its policy lists\n";
            continue;
        }
        if (!SameDigest(made.targetSha256, sha256)) {
            err << "cannot make the patch of " << Printable(path) << ": the copy changed while it was read\n";
            return false;
        }
        if (sources.contains(made.source.sha256))
            continue;
        sources.insert(made.source.sha256);
        const QString name = made.source.sha256 + "-" + sha256 + ".zst";
        if (!out.sync(why) || !out.commit(name, why)) {
            err << Printable(why) << "\n";
            return false;
        }
        patches.append(QJsonObject{
            {"source", QJsonObject{{"size", double(made.source.size)}, {"md5", made.source.md5},
                                   {"sha256", made.source.sha256}}},
            {"path", PatchDirName + "/" + name},
            {"size", double(made.size)},
            {"sha256", made.sha256},
        });
        ++tally->patches;
        tally->patchBytes += made.size;
    }
    if (!patches.isEmpty()) {
        entry->insert("patches", patches);
        ++tally->patchedFiles;
        tally->patchedFileBytes += size;
    } else if (changed) {
        ++tally->wholeFiles;
        err << "publishing " << Printable(path) << " whole: "
            << (tooLarge ? "no patch is smaller than 80 % of it" : "no earlier file to patch from") << "\n";
    }
    return true;
}

// Every refusal at once, so that one run shows all that must change.
bool Refused(const QStringList &problems, QTextStream &err)
{
    for (const QString &problem : problems)
        err << problem << "\n";
    if (!problems.isEmpty())
        err << "nothing written\n";
    return !problems.isEmpty();
}

// Reads and judges everything the request names; every reason to refuse in `problems`.
int Judge(const PublishRequest &request, Plan *plan, QStringList *problems)
{
    QString why;
    if (!request.releaseDir.isEmpty()) {
        plan->source = PinnedDir::openRoot(request.releaseDir, why);
        if (!plan->source.isValid()) {
            *problems << "no release directory " + why;
            return 2;
        }
        plan->tree = ScanReleaseTree(plan->source, request.includeHidden);
        *problems << plan->tree.problems;
        for (const QString &dir : request.previousDirs) {
            PreviousRelease release;
            if (release.read(dir, why))
                plan->previous.push_back(std::move(release));
            else
                *problems << "--previous " + dir + ": " + Printable(why);
        }
        QStringList written = plan->tree.paths;
        if (!request.previousDirs.isEmpty())
            written << PatchDirName + "/patch";
        *problems << OutputProblems(QDir(request.outputDir).absolutePath(), written);
    }
    if (!request.answerPath.isEmpty()) {
        QJsonObject answer;
        QString error;
        if (!ReadServiceAnswer(request.answerPath, &answer, &error))
            *problems << error;
        else if (!MergeServiceOffer(&answer, request.addresses, request.offer, &error))
            *problems << request.answerPath + ": " + error;
    }
    return problems->isEmpty() ? 0 : 1;
}

// Copies the files, makes the patches and writes the policy, and its signature when there is
// a key.
int WriteRelease(const PublishRequest &request, const Plan &plan, QTextStream &err)
{
    const QString outputPath = QDir(request.outputDir).absolutePath();
    QString why;
    if (!QDir().mkpath(outputPath)) {
        err << "cannot make the output directory " << outputPath << "\n";
        return 1;
    }
    const PinnedDir output = PinnedDir::openRoot(outputPath, why);
    if (!output.isValid()) {
        err << "cannot open the output directory " << why << "\n";
        return 1;
    }
    QJsonObject policy;
    if (request.softwareId)
        policy.insert("softwareId", *request.softwareId);
    if (!request.version.isEmpty())
        policy.insert("version", request.version);
    QJsonArray files;
    PatchTally tally;
    for (const QString &path : plan.tree.paths) {
        OutputFile copy;
        QJsonObject entry =
            CopyFile(plan.source, output, path, plan.tree.sizes.value(path), request.md5Only, copy, err);
        if (entry.isEmpty())
            return 1;
        if (!plan.previous.empty() && !MakePatches(plan.previous, copy.file(), output, &entry, &tally, err))
            return 1;
        files.append(entry);
    }
    policy.insert("files", files);
    policy.insert("actions", QJsonArray());

    const QByteArray policyBytes = QJsonDocument(policy).toJson();
    if (!WriteOutputFile(output, "policy.json", policyBytes, why)) {
        err << "cannot write " << output.path() << "/policy.json: " << why << "\n";
        return 1;
    }
    const QString signatureName = "policy.json.sig";
    if (request.signer.isValid()) {
        const QByteArray signature = request.signer.sign(policyBytes);
        if (signature.isEmpty() || !WriteOutputFile(output, signatureName, signature.toBase64() + "\n", why)) {
            err << "cannot sign or write " << output.path() << "/" << signatureName << ": " << why << "\n";
            return 1;
        }
    } else if (output.kindOf(signatureName) != PinnedDir::Missing && !output.removeFile(signatureName)) {
        // An unsigned release keeps no signature of an earlier policy.
        err << "cannot remove " << output.path() << "/" << signatureName << "\n";
        return 1;
    }
    err << "published " << plan.tree.paths.size() << " files to " << outputPath
        << (request.signer.isValid() ? ", signed" : "") << "\n";
    if (!plan.previous.empty()) {
        err << "patches: " << tally.patches << " of " << tally.patchBytes << " bytes for " << tally.patchedFiles
            << " changed files of " << tally.patchedFileBytes << " bytes; " << tally.wholeFiles
            << " changed files whole\n";
    }
    return 0;
}

} // namespace

int PublishRelease(const PublishRequest &request, QTextStream &err)
{
    Plan plan;
    QStringList problems;
    const int judged = Judge(request, &plan, &problems);
    if (judged == 2) {
        Refused(problems, err);
        return 2;
    }
    if (Refused(problems, err))
        return 1;
    if (plan.tree.skippedHidden > 0) {
        err << "left out " << plan.tree.skippedHidden
            << " hidden entries (names starting with \".\"); --include-hidden publishes them\n";
    }
    // The release is in place before it is offered: a host never offers files that are not.
    if (!request.releaseDir.isEmpty()) {
        if (const int code = WriteRelease(request, plan, err))
            return code;
    }
    if (!request.answerPath.isEmpty()) {
        // Read again right before it is replaced: another publisher may have offered a
        // release of another item in it meanwhile.
        QJsonObject answer;
        QString error;
        if (!ReadServiceAnswer(request.answerPath, &answer, &error)) {
            err << error << "\n";
            return 1;
        }
        if (!MergeServiceOffer(&answer, request.addresses, request.offer, &error)) {
            err << request.answerPath << ": " << error << "\n";
            return 1;
        }
        if (!WriteServiceAnswer(request.answerPath, answer, &error)) {
            err << error << "\n";
            return 1;
        }
        err << "offered software " << request.offer.softwareId << " version " << request.offer.version << " in "
            << request.answerPath << "\n";
    }
    return 0;
}
