// Fault soak: a whole multi-release update runs in-process against the local HTTP host
// while a seeded random source breaks a share of the requests: connections reset at random
// offsets, stalls, 500 answers, Range ignored, corrupt bytes and a lying Content-Range, on
// the version service, the policies, the release files and the installation reports alike.
// Update cycles are driven one after another until one ends in success, and after every
// cycle (and, where noted, at every report or file attempt) the promises that must hold
// whatever the network does are checked:
//   - every recorded release has all its files on disk with the right digest, also at the
//     moment its report goes out;
//   - a cycle ends with the right files or with an error status, and a version answer that
//     cannot be read starts nothing;
//   - nothing is written outside the install directory, and nothing inside it but release
//     files, policy.json and the settings files;
//   - the client's own files in the install directory (folders named .staging among them, at
//     its top and in item directories, and files beside the releases) keep their bytes;
//   - no release is recorded (or reported) twice;
//   - after every file attempt the stored resume offset is exactly what the file holds, and
//     no file is ever continued from past its end.
// Now and then one path gets six failed attempts in a row, so that the retry limits are
// reached and the error statuses and the resume across cycles are exercised too.
//
// Environment: FAULT_SOAK_SEED sets the first round's seed (fixed otherwise, so that every run
// of the suite draws the same faults; printed either way; a round that fails names its seed,
// and FAULT_SOAK_SEED=<that seed> FAULT_SOAK_ROUNDS=1 runs it again with the same files and
// fault choices, as far as the network layer's timing allows),
// FAULT_SOAK_ROUNDS the number of independent rounds, each from an empty install directory,
// FAULT_SOAK_VERBOSE=1 lets the agent's and the host's log through,
// FAULT_SOAK_FILES_IN_FLIGHT=4 fetches that many files at once (1 unless set).

#include "configmanager.h"
#include "cversionmanager.h"
#include "download/downloadhttp.h"
#include "download/stagedtarget.h"
#include "fakehttpserver.h"
#include "installsandbox.h"
#include "releasebuilder.h"
#include "serviceanswer.h"
#include "stdoutcapture.h"
#include "testenv.h"
#include "versionmanagerprobe.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSet>
#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <random>
#include <unistd.h>

using Behaviour = FakeHttpServer::Behaviour;
using Request = FakeHttpServer::Request;

using namespace Releases;

namespace {

constexpr int DefaultRounds = 5;
constexpr quint32 DefaultSeed = 7000;
constexpr int CycleCap = 60;
// Only a hang detector: a healthy cycle ends in well under a second.
constexpr int CycleHangMs = 120000;
constexpr int StallTimeoutMs = 150;
constexpr int ReportTimeoutMs = 200;
constexpr double BurstChance = 0.3;
// One more failure than the retry limit allows, so the limit is certainly reached.
constexpr int BurstLength = CVersionManager::RetryLimit + 1;

enum Target { ServiceTarget, PolicyTarget, FileTarget, ReportTarget, TargetCount };
enum Fault { Reset, Stall, ServerError, RangeIgnored, Corrupt, WrongContentRange, FaultCount };

const char *const targetNames[TargetCount] = {"version service", "policy", "file", "report"};
const char *const faultNames[FaultCount] = {"connection reset", "stall", "HTTP 500",
                                            "Range ignored", "corrupt bytes", "wrong Content-Range"};

// The version query carries no Range, and its 2-minute time-out is fixed, so it gets the
// faults that end at once; a report is only a notice, so byte-level damage means nothing to it.
const QList<Fault> faultsFor[TargetCount] = {
    {Reset, ServerError, Corrupt},
    {Reset, Stall, ServerError, RangeIgnored, Corrupt, WrongContentRange},
    {Reset, Stall, ServerError, RangeIgnored, Corrupt, WrongContentRange},
    {Reset, Stall, ServerError},
};
// Faults that always count against the retry limit when nothing of the body arrives.
const QList<Fault> failingFaults = {Reset, Stall, ServerError, Corrupt, WrongContentRange};

struct Totals
{
    int rounds = 0;
    qint64 requests[TargetCount] = {};
    qint64 faults[TargetCount][FaultCount] = {};
    int bursts = 0;
    qint64 rangedRequests = 0;
    qint64 crossCycleResumes = 0;
    QMap<QString, int> cycleEnds;
    QList<int> cyclesNeeded;
    int violations = 0;
};

struct SoakFile
{
    QString path;
    QByteArray content;
    QString md5;
};

struct SoakRelease
{
    int softwareId;
    QString version;
    QString versionType;
    int releaseId;
    QList<SoakFile> files;
};

QList<SoakRelease> makeReleases(quint32 seed)
{
    auto file = [seed](const QString &path, int size) {
        const QByteArray content = TestEnv::randomBytes(size, seed ^ TestEnv::stableHash(path));
        return SoakFile{path, content, QString::fromLatin1(TestEnv::md5Hex(content))};
    };
    // One file larger than the resume record's step, files in nested subdirectories, and
    // small ones that arrive in a single read.
    return {
        {11, "1.0.0", "force", 1101,
         {file("app.bin", 1024 * 1024 + 4099), file("lib/core.dll", 300 * 1024), file("readme.txt", 3 * 1024)}},
        {12, "2.1", "", 1201, {file("data/sub/table.dat", 600 * 1024), file("tiny.cfg", 17)}},
        {13, "3.0.7", "force", 1301, {file("plugin.so", 150 * 1024)}},
    };
}

// The agent's log of the current round: kept quiet, and shown only when a round fails.
std::deque<QString> recentLog;
bool verboseLog = false;
// Files fetched at once (FAULT_SOAK_FILES_IN_FLIGHT). With more than one, a failure while
// other files are in flight counts toward the attempt bounds only, so the runs of failures
// that reach the retry limit are the policies'.
int filesInFlight = 1;
constexpr size_t RecentLogLines = 400;

void keepLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (verboseLog)
        std::fprintf(stderr, "%s\n", qPrintable(message));
    recentLog.push_back(message);
    if (recentLog.size() > RecentLogLines)
        recentLog.pop_front();
}


class CycleWatch : public QObject
{
    Q_OBJECT
signals:
    void ended();
};

qint64 rangeStart(const QByteArray &range)
{
    if (!range.startsWith("bytes="))
        return 0;
    const QByteArray from = range.mid(6, range.indexOf('-') - 6);
    return from.toLongLong();
}

// One soak round: a fresh install directory and file host, cycles until success.
class SoakRound
{
public:
    SoakRound(quint32 seed, Totals &totals);
    QStringList run();
    bool succeeded() const { return success; }
    double rate() const { return faultRate; }

private:
    void onRequest(const Request &request);
    void note(const Request &request, const QByteArray &what);
    Behaviour faulty(Fault fault, const QByteArray &payload, qint64 from, bool failing);
    qint64 below(qint64 n) { return n <= 0 ? 0 : std::uniform_int_distribution<qint64>(0, n - 1)(rng); }
    double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
    const SoakRelease *release(int softwareId, const QString &version) const;
    void endOfCycle(int cycle, const QString &before);
    void checkRecords(const QString &when);
    void checkClientFiles(const QString &when);
    void checkTree(const QString &when);
    void checkResumeRecord(const QString &when);
    void checkSuccess(int cycle);

    Totals &totals;
    std::mt19937 rng;
    double faultRate;
    InstallSandbox sandbox;
    QString install;
    QMap<QString, QByteArray> besideInstall; // as the round found it
    QMap<QString, QByteArray> clientFiles;   // below the install directory, as the client left them
    FakeHttpServer server;
    QList<SoakRelease> releases;
    QHash<QByteArray, QByteArray> payloads;
    QHash<QByteArray, Target> targets;
    QList<QByteArray> burstCandidates;
    QByteArray burstPath;
    int burstAttempts = 0;        // attempts on burstPath that have ended in this cycle
    QByteArray lastPath[TargetCount];
    bool requestSinceOutcome[TargetCount] = {};
    int serviceFault = -1;        // what every version query of this cycle gets; -1 none
    bool queryFaulted = false;
    bool cycleStarted = false;
    QSet<QByteArray> requestedThisCycle;
    bool success = false;
    QStringList violations;
    const quint32 seed;
};

SoakRound::SoakRound(quint32 seed, Totals &totals)
    : totals(totals), rng(seed), releases(makeReleases(seed)), seed(seed)
{
    faultRate = 0.3 + 0.2 * chance();
    QObject::connect(&server, &FakeHttpServer::requestReceived, &server,
                     [this](const Request &request) { onRequest(request); });
}

const SoakRelease *SoakRound::release(int softwareId, const QString &version) const
{
    for (const SoakRelease &r : releases) {
        if (r.softwareId == softwareId && r.version == version)
            return &r;
    }
    return nullptr;
}

QStringList SoakRound::run()
{
    ++totals.rounds;
    if (!server.listen())
        return {"setting up the round failed"};
    const QByteArray sentinel = TestEnv::randomBytes(4096, quint32(rng()));
    if (!sandbox.setUp() || !TestEnv::writeFile(sandbox.outside + "/outside.bin", sentinel))
        return {"setting up the install directory failed"};
    install = sandbox.install;
    besideInstall = sandbox.outsideInstall();
    // The client's own files, some in folders whose names earlier agents used, some in the
    // releases' item directories.
    for (const char *path : {".staging/client.bin", "clientdata/.staging/cache/data.db", "plugins/.staging/x.txt",
                             "11/.staging/1.0.0/app.bin", "12/notes.txt", "13/.staging/keep.txt", "client.ini"}) {
        clientFiles.insert(path, TestEnv::randomBytes(int(64 + below(4096)), quint32(rng())));
        if (!TestEnv::writeFile(install + "/" + path, clientFiles.value(path)))
            return {"setting up the client's files failed"};
    }

    // The file host: version service, one policy per release, the release files, the callback.
    QJsonObject answer;
    const ServiceAddresses addresses{server.url("/svc").toString(), server.url("/cb").toString(), 7};
    QString error;
    for (const SoakRelease &r : releases) {
        const QString base = QString("/rel/%1/").arg(r.softwareId);
        QJsonArray files;
        for (const SoakFile &f : r.files) {
            files.append(QJsonObject{{"path", f.path}, {"md5", f.md5}});
            const QByteArray path = (base + f.path).toUtf8();
            payloads.insert(path, f.content);
            targets.insert(path, FileTarget);
            if (filesInFlight == 1)
                burstCandidates << path;
        }
        const QByteArray policyPath = (base + "policy.json").toUtf8();
        const QJsonObject policy{{"files", files}, {"actions", QJsonArray{QJsonObject{{"run", r.softwareId}}}}};
        payloads.insert(policyPath, QJsonDocument(policy).toJson());
        targets.insert(policyPath, PolicyTarget);
        burstCandidates << policyPath;
        const ServiceOffer offer{r.softwareId, r.version, r.versionType, r.releaseId, QString("tag%1").arg(r.softwareId),
                                 server.url(QString::fromUtf8(policyPath)).toString()};
        if (!MergeServiceOffer(&answer, addresses, offer, &error))
            return {error};
    }
    payloads.insert("/svc", QJsonDocument(answer).toJson());
    targets.insert("/svc", ServiceTarget);
    payloads.insert("/cb", "{\"code\": 0}");
    targets.insert("/cb", ReportTarget);
    for (auto it = payloads.cbegin(); it != payloads.cend(); ++it)
        server.setRoute(it.key(), Behaviour{}.body(it.value()));

    ConfigManager::SetUrl(server.url("/svc").toString());

    CVersionManager manager;
    manager.setReportTimeout(ReportTimeoutMs);
    // Breaks wait a few milliseconds, not seconds; the round's seed fixes the jitter too.
    manager.setRetryBackoff(1, 8);
    manager.setRandomSeed(seed);
    manager.setFilesInFlight(filesInFlight);
    VersionManagerProbe probe(manager);
    probe.setStallTimeout(StallTimeoutMs);

    // A cycle ends on the handling of a version answer (one that starts nothing) or of a
    // worker's outcome. The manager's own slots are connected first, so by the time these
    // run the outcome has been acted on.
    int answeredQueries = 0;
    int asked = 0;
    CycleWatch watch;
    const auto checkEnd = [&] {
        if (answeredQueries > asked && !probe.busy() && status() != "Updating")
            emit watch.ended();
    };
    QObject::connect(probe.queryManager(), &QNetworkAccessManager::finished, &watch, [&] {
        ++answeredQueries;
        // The reply handling has just run: a cycle it started has set "Updating" and
        // nothing else has happened yet.
        cycleStarted = cycleStarted || status() == "Updating";
        checkEnd();
    });
    QObject::connect(probe.policyWorker(), &downloadhttp::DownWorkFinished, &watch, checkEnd);
    QObject::connect(probe.fileWorker(), &downloadhttp::DownWorkFinished, &watch, checkEnd);
    // The network layer may send one attempt's request twice: after a connection closed in
    // the middle of a body it reports the reply finished and later sends the request again
    // on its own, to an answer nobody reads. So runs of failures count the worker's
    // attempts, not the requests the host sees. An outcome belongs to the worker's latest
    // request, unless no request came since the last outcome (a file already present).
    const auto countAttempt = [this](Target target) {
        if (requestSinceOutcome[target] && !burstPath.isEmpty() && lastPath[target] == burstPath)
            ++burstAttempts;
        requestSinceOutcome[target] = false;
    };
    QObject::connect(probe.policyWorker(), &downloadhttp::DownWorkFinished, &watch,
                     [countAttempt] { countAttempt(PolicyTarget); });
    QObject::connect(probe.fileWorker(), &downloadhttp::DownWorkFinished, &watch, [this, countAttempt] {
        countAttempt(FileTarget);
        checkResumeRecord("after a file attempt");
    });
    // The workers beside the first keep no resume record.
    for (downloadhttp *worker : probe.fileWorkers()) {
        if (worker != probe.fileWorker())
            QObject::connect(worker, &downloadhttp::DownWorkFinished, &watch, checkEnd);
    }

    for (int cycle = 1; cycle <= CycleCap; ++cycle) {
        burstPath.clear();
        burstAttempts = 0;
        if (chance() < BurstChance)
            burstPath = burstCandidates.at(int(below(burstCandidates.size())));
        for (int t = 0; t < TargetCount; ++t) {
            lastPath[t].clear();
            requestSinceOutcome[t] = false;
        }
        // A repeated query (see above) may reach the host in the next cycle, so the fault is
        // the cycle's, not the request's.
        serviceFault = chance() < faultRate ? int(faultsFor[ServiceTarget].at(int(below(faultsFor[ServiceTarget].size())))) : -1;
        queryFaulted = serviceFault >= 0;
        cycleStarted = false;
        requestedThisCycle.clear();
        const QString before = status();
        asked = answeredQueries;

        QSignalSpy ended(&watch, &CycleWatch::ended);
        if (cycle == 1)
            manager.Start("main", 7, install, "prod");
        else
            probe.tick();
        if (!ended.wait(CycleHangMs)) {
            violations << QString("cycle %1 did not end (status \"%2\", work lists %3)")
                              .arg(cycle)
                              .arg(status(), probe.busy() ? "busy" : "empty");
            break;
        }
        endOfCycle(cycle, before);
        if (success || violations.size() > 20)
            break;
    }
    if (!success && violations.isEmpty())
        violations << QString("no cycle ended in success within %1 cycles").arg(CycleCap);
    violations.removeDuplicates();
    return violations;
}

void SoakRound::onRequest(const Request &request)
{
    const Target target = targets.value(request.path, FileTarget);
    ++totals.requests[target];
    // The report goes out right after the release is recorded: its files must verify now.
    if (target == ReportTarget) {
        checkRecords("when a report arrived");
        checkClientFiles("when a report arrived");
    }

    const QByteArray payload = payloads.value(request.path);
    const qint64 from = rangeStart(request.header("Range"));
    // Only a file that is complete but wrong could be continued from its end, and such a
    // file has to be fetched again from the start.
    if (target == FileTarget && from >= payload.size())
        violations << QString("%1 requested from offset %2, past its %3 bytes")
                          .arg(QString::fromUtf8(request.path))
                          .arg(from)
                          .arg(payload.size());
    if (target == FileTarget && from > 0) {
        ++totals.rangedRequests;
        // The first request of a file in a cycle continues what an earlier cycle left.
        if (!requestedThisCycle.contains(request.path))
            ++totals.crossCycleResumes;
    }
    requestedThisCycle.insert(request.path);
    lastPath[target] = request.path;
    requestSinceOutcome[target] = true;

    if (target == ServiceTarget) {
        if (serviceFault < 0) {
            note(request, "no fault");
        } else {
            const Fault fault = Fault(serviceFault);
            ++totals.faults[target][fault];
            note(request, faultNames[fault]);
            server.pushOnce(request.path, faulty(fault, payload, from, false));
        }
        return;
    }

    if (request.path == burstPath && burstAttempts < BurstLength) {
        // The attempt after the last counted failure ends the cycle whatever it brings, so
        // it may as well leave part of a file behind for the next cycle to continue.
        const bool mustFail = burstAttempts < BurstLength - 1;
        const double pick = chance();
        if (mustFail || pick < 0.85) {
            Fault fault;
            if (mustFail)
                fault = failingFaults.at(int(below(failingFaults.size())));
            else if (pick < 0.5)
                fault = pick < 0.25 ? Reset : Stall;
            else
                fault = faultsFor[target].at(int(below(faultsFor[target].size())));
            ++totals.faults[target][fault];
            note(request, faultNames[fault] + QByteArray(" (run of failures)"));
            server.pushOnce(request.path, faulty(fault, payload, from, mustFail));
        } else {
            note(request, "no fault (run of failures)");
        }
        return;
    }
    if (chance() >= faultRate) {
        note(request, "no fault");
        return;
    }
    const Fault fault = faultsFor[target].at(int(below(faultsFor[target].size())));
    ++totals.faults[target][fault];
    note(request, faultNames[fault]);
    server.pushOnce(request.path, faulty(fault, payload, from, false));
}

// The host's side goes into the same log as the agent's, so a failing round shows both.
void SoakRound::note(const Request &request, const QByteArray &what)
{
    qDebug("host: %s %s Range \"%s\" -> %s", request.method.constData(), request.path.constData(),
           request.header("Range").constData(), what.constData());
}

// `failing`: the fault must end the attempt without a byte of the body, so that it counts
// against the retry limit.
Behaviour SoakRound::faulty(Fault fault, const QByteArray &payload, qint64 from, bool failing)
{
    const qint64 length = qMax<qint64>(0, payload.size() - from);
    switch (fault) {
    case Reset:
        return Behaviour{}.body(payload).dropAfter(failing ? 0 : below(length));
    case Stall:
        return Behaviour{}.body(payload).stallAfter(failing ? 0 : below(length));
    case ServerError:
        return Behaviour{}.status(500).body("Internal Server Error\n");
    case RangeIgnored: {
        Behaviour b = Behaviour{}.body(payload).ignoreRange();
        // Sometimes the whole file starts over and then breaks off as well.
        if (chance() < 0.5)
            b.dropAfter(below(payload.size()));
        return b;
    }
    case Corrupt: {
        Behaviour b = Behaviour{}.body(payload).corrupt();
        // Sometimes the damaged start is kept and the rest comes by resumption.
        if (!failing && length > 1 && chance() < 0.5)
            b.dropAfter(1 + below(length - 1));
        return b;
    }
    case WrongContentRange: {
        const qint64 shift = 1 + below(4096);
        return Behaviour{}.body(payload).wrongContentRange(chance() < 0.5 ? shift : -shift);
    }
    case FaultCount:
        break;
    }
    return Behaviour{}.body(payload);
}

void SoakRound::endOfCycle(int cycle, const QString &before)
{
    const QString when = QString("after cycle %1").arg(cycle);
    const QString after = status();
    if (queryFaulted) {
        totals.cycleEnds["version answer unusable"] += 1;
        if (cycleStarted)
            violations << QString("%1: an unusable version answer started a cycle").arg(when);
        if (after != before)
            violations << QString("%1: an unusable version answer changed the status from \"%2\" to \"%3\"")
                              .arg(when, before, after);
    } else {
        totals.cycleEnds[after] += 1;
        if (!cycleStarted)
            violations << QString("%1: a good version answer started no cycle").arg(when);
        static const QStringList endings = {"success", "download_error", "policy_download_error"};
        if (!endings.contains(after))
            violations << QString("%1: the cycle ended with status \"%2\"").arg(when, after);
        if (!burstPath.isEmpty() && burstAttempts >= BurstLength) {
            ++totals.bursts;
            const QString expected = targets.value(burstPath) == PolicyTarget ? "policy_download_error"
                                                                              : "download_error";
            if (after != expected)
                violations << QString("%1: %2 attempts in a row on %3 ended the cycle with \"%4\", not \"%5\"")
                                  .arg(when)
                                  .arg(BurstLength)
                                  .arg(QString::fromUtf8(burstPath), after, expected);
        }
    }
    checkRecords(when);
    checkClientFiles(when);
    checkTree(when);
    checkResumeRecord(when);
    if (!queryFaulted && after == "success")
        checkSuccess(cycle);
}

void SoakRound::checkRecords(const QString &when)
{
    const QJsonArray versions = ConfigManager::GetsoftwareVersion().value("versions").toArray();
    QSet<QString> seen;
    for (const QJsonValue &value : versions) {
        const QJsonObject record = value.toObject();
        const int softwareId = record.value("softwareId").toInt();
        const QString version = record.value("version").toString();
        const QString name = QString("%1/%2").arg(softwareId).arg(version);
        if (seen.contains(name))
            violations << QString("%1: release %2 recorded twice").arg(when, name);
        seen.insert(name);
        const SoakRelease *r = release(softwareId, version);
        if (!r) {
            violations << QString("%1: unknown release %2 recorded").arg(when, name);
            continue;
        }
        for (const SoakFile &f : r->files) {
            const QByteArray onDisk = TestEnv::readFile(install + "/" + name + "/" + f.path);
            if (TestEnv::md5Hex(onDisk) != f.md5.toLatin1())
                violations << QString("%1: release %2 recorded, but %3 does not verify (%4 of %5 bytes)")
                                  .arg(when, name, f.path)
                                  .arg(onDisk.size())
                                  .arg(f.content.size());
        }
    }
}

// Whenever an attempt has ended, the offset a later attempt or a later cycle would continue
// from is exactly what the file holds: no gap, and no bytes counted twice.
void SoakRound::checkResumeRecord(const QString &when)
{
    if (!QFile::exists(g_breakConfigPath))
        return;
    const IniText::Map record = ReadIniFile(g_breakConfigPath);
    const QString file = QString("%1/%2/%3")
                             .arg(record.value("down/softwareId").toInt())
                             .arg(record.value("down/version").toString(), record.value("down/fileName").toString());
    const quint64 offset = record.value("down/startpos").toULongLong();
    // An unfinished file is in the staging tree; a finished one under its own name.
    const QFileInfo staged(StagedTarget::stagedPathFor(install, install + "/" + file));
    const QFileInfo local = staged.exists() ? staged : QFileInfo(install + "/" + file);
    const quint64 held = local.exists() ? quint64(local.size()) : 0;
    if (offset != held)
        violations << QString("%1: the resume record gives offset %2 for %3, which holds %4 bytes")
                          .arg(when)
                          .arg(offset)
                          .arg(file)
                          .arg(held);
}

void SoakRound::checkClientFiles(const QString &when)
{
    for (auto it = clientFiles.cbegin(); it != clientFiles.cend(); ++it) {
        const QString path = install + "/" + it.key();
        if (!QFileInfo(path).isFile())
            violations << QString("%1: the client's %2 is gone").arg(when, it.key());
        else if (TestEnv::readFile(path) != it.value())
            violations << QString("%1: the client's %2 was changed").arg(when, it.key());
    }
}

void SoakRound::checkTree(const QString &when)
{
    const QMap<QString, QByteArray> beside = sandbox.outsideInstall();
    if (beside.keys() != besideInstall.keys())
        violations << QString("%1: files outside the install directory: %2").arg(when, beside.keys().join(", "));
    else if (beside != besideInstall)
        violations << QString("%1: a file beside the install directory was changed").arg(when);

    for (const QString &path : TestEnv::listTree(install)) {
        // The settings store may leave its lock file; its temporary files carry the same prefix.
        // The agent holds its own lock for as long as it lives, and keeps the client's progress file.
        if (path == "policy.json" || path == "software_upgrade.lock" || path.startsWith("versionConfig.ini")
            || path.startsWith("software_upgrade.progress.json") || path.startsWith("breakconfig.ini"))
            continue;
        if (clientFiles.contains(path))
            continue;
        // Unfinished files wait in the staging tree, under the names they will have.
        const QString staging = StagedTarget::StagingDirName + '/';
        const bool staged = path.startsWith(staging) || path.section('/', 1, 1) == StagedTarget::StagingDirName;
        const QString name = path.startsWith(staging) ? path.mid(staging.size())
                             : staged                 ? path.section('/', 0, 0) + '/' + path.section('/', 2)
                                                      : path;
        const int first = name.indexOf('/');
        const int second = name.indexOf('/', first + 1);
        const SoakFile *known = nullptr;
        if (first > 0 && second > first) {
            const SoakRelease *r = release(name.left(first).toInt(), name.mid(first + 1, second - first - 1));
            const QString rest = name.mid(second + 1);
            for (int i = 0; r && i < r->files.size() && !known; ++i)
                known = r->files.at(i).path == rest ? &r->files.at(i) : nullptr;
        }
        if (!known && !(staged && name == "policy.json"))
            violations << QString("%1: stray file %2 in the install directory").arg(when, path);
        // Under its own name a file holds the published bytes, or it is not there at all.
        else if (known && !staged && TestEnv::readFile(install + "/" + path) != known->content)
            violations << QString("%1: %2 holds bytes that are not the published file").arg(when, path);
    }
}

void SoakRound::checkSuccess(int cycle)
{
    success = true;
    totals.cyclesNeeded << cycle;
    const QJsonArray versions = ConfigManager::GetsoftwareVersion().value("versions").toArray();
    if (versions.size() != releases.size())
        violations << QString("success with %1 of %2 releases recorded").arg(versions.size()).arg(releases.size());
    // Each recorded release was checked above; every release must also be among them.
    for (const SoakRelease &r : releases) {
        const bool recorded = std::any_of(versions.begin(), versions.end(), [&r](const QJsonValue &v) {
            return v.toObject().value("softwareId").toInt() == r.softwareId
                   && v.toObject().value("version").toString() == r.version;
        });
        if (!recorded)
            violations << QString("success without release %1/%2 recorded").arg(r.softwareId).arg(r.version);
    }
    QList<int> reported;
    for (const Request &report : server.requestsFor("/cb")) {
        const QJsonObject body = QJsonDocument::fromJson(report.body).object();
        if (body.value("productId").toInt() != 7)
            violations << "report with a wrong product: " + QString::fromUtf8(report.body);
        reported << body.value("releaseVersionId").toInt();
    }
    std::sort(reported.begin(), reported.end());
    if (reported != (QList<int>{1101, 1201, 1301})) {
        QStringList ids;
        for (int id : reported)
            ids << QString::number(id);
        violations << QString("reports sent for releases [%1], not once for each").arg(ids.join(", "));
    }
    if (QFile::exists(g_breakConfigPath))
        violations << "the resume file is still there after success";
}

QString summaryOfCycles(const QList<int> &cycles)
{
    if (cycles.isEmpty())
        return "none reached success";
    QList<int> sorted = cycles;
    std::sort(sorted.begin(), sorted.end());
    qint64 sum = 0;
    for (int c : sorted)
        sum += c;
    return QString("min %1, median %2, mean %3, max %4")
        .arg(sorted.first())
        .arg(sorted.at(sorted.size() / 2))
        .arg(double(sum) / sorted.size(), 0, 'f', 2)
        .arg(sorted.last());
}

} // namespace

class tst_faultsoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void soak_data();
    void soak();
    void cleanupTestCase();

private:
    quint32 firstSeed = 0;
    int rounds = DefaultRounds;
    Totals totals;
};

void tst_faultsoak::initTestCase()
{
    bool ok = false;
    const quint32 seed = qEnvironmentVariable("FAULT_SOAK_SEED").toUInt(&ok);
    firstSeed = ok ? seed : DefaultSeed;
    const int wanted = qEnvironmentVariableIntValue("FAULT_SOAK_ROUNDS", &ok);
    if (ok && wanted > 0)
        rounds = wanted;
    verboseLog = qEnvironmentVariableIsSet("FAULT_SOAK_VERBOSE");
    filesInFlight = qBound(1, qEnvironmentVariableIntValue("FAULT_SOAK_FILES_IN_FLIGHT"), 16);
    qInfo("fault soak: %d round(s), first seed %u (replay one round with FAULT_SOAK_SEED=<seed> "
          "FAULT_SOAK_ROUNDS=1)", rounds, firstSeed);
}

void tst_faultsoak::soak_data()
{
    QTest::addColumn<quint32>("seed");
    for (int i = 0; i < rounds; ++i) {
        const quint32 seed = firstSeed + quint32(i);
        QTest::addRow("round %d seed %u", i + 1, seed) << seed;
    }
}

void tst_faultsoak::soak()
{
    QFETCH(quint32, seed);

    recentLog.clear();
    QStringList problems;
    QByteArray words;
    bool succeeded = false;
    double rate = 0;
    {
        StdoutCapture capture(keepLog);
        SoakRound round(seed, totals);
        problems = round.run();
        succeeded = round.succeeded();
        rate = round.rate();
        words = capture.take();
    }
    // Nothing was installed before, so the one successful cycle ends with "force".
    if (succeeded && words != "force")
        problems << "the agent wrote \"" + QString::fromLatin1(words) + "\" to its parent, not \"force\"";

    if (!problems.isEmpty()) {
        totals.violations += problems.size();
        std::fprintf(stderr, "---- last %d log lines of the agent and the host (seed %u, fault rate %.2f) ----\n",
                     int(recentLog.size()), seed, rate);
        for (const QString &line : recentLog)
            std::fprintf(stderr, "%s\n", qPrintable(line));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(QString("seed %1, fault rate %2:\n  ")
                                                .arg(seed)
                                                .arg(rate, 0, 'f', 2)
                                                + problems.join("\n  ")));
}

void tst_faultsoak::cleanupTestCase()
{
    qint64 requests = 0;
    qint64 faults = 0;
    qint64 byKind[FaultCount] = {};
    QStringList perTarget;
    for (int t = 0; t < TargetCount; ++t) {
        qint64 targetFaults = 0;
        for (int f = 0; f < FaultCount; ++f) {
            targetFaults += totals.faults[t][f];
            byKind[f] += totals.faults[t][f];
        }
        requests += totals.requests[t];
        faults += targetFaults;
        perTarget << QString("%1 %2 (%3 faulty)").arg(targetNames[t]).arg(totals.requests[t]).arg(targetFaults);
    }
    QStringList kinds;
    for (int f = 0; f < FaultCount; ++f)
        kinds << QString("%1 %2").arg(faultNames[f]).arg(byKind[f]);
    QStringList ends;
    int cycles = 0;
    for (auto it = totals.cycleEnds.cbegin(); it != totals.cycleEnds.cend(); ++it) {
        ends << QString("%1 %2").arg(it.key()).arg(it.value());
        cycles += it.value();
    }

    qInfo("fault soak summary: %d round(s) from seed %u, %d violation(s)", totals.rounds, firstSeed,
          totals.violations);
    qInfo("  requests: %lld, faulty %lld (%.1f%%): %s", requests, faults,
          requests ? 100.0 * double(faults) / double(requests) : 0.0, qPrintable(perTarget.join(", ")));
    qInfo("  faults by kind: %s", qPrintable(kinds.join(", ")));
    qInfo("  cycles: %d; endings: %s; completed %d-failure runs: %d", cycles, qPrintable(ends.join(", ")),
          BurstLength, totals.bursts);
    qInfo("  file requests continuing a partial file: %lld, of which first in their cycle: %lld",
          totals.rangedRequests, totals.crossCycleResumes);
    qInfo("  cycles needed to reach success: %s", qPrintable(summaryOfCycles(totals.cyclesNeeded)));
}

QTEST_GUILESS_MAIN(tst_faultsoak)
#include "tst_faultsoak.moc"
