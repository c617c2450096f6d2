#pragma once

// What the fuzz targets share. Each target is a plain function of the input bytes, so the
// same code runs under libFuzzer and in the replay test of the normal build.

#include "cversionmanager.h"
#include "versionmanagerprobe.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

int FuzzReply(const uint8_t *data, size_t size);
int FuzzPolicy(const uint8_t *data, size_t size);
int FuzzSettings(const uint8_t *data, size_t size);
int FuzzSignedPolicy(const uint8_t *data, size_t size);
int FuzzPatch(const uint8_t *data, size_t size);

namespace Fuzz {

// For a libFuzzer binary: the application object the agent's classes need, standard output
// (where the agent tells its parent "force") sent nowhere, quiet log, confined network.
void startFuzzerProcess(const char *program);

// A broken property aborts under libFuzzer, which keeps the input as a crash. The replay
// test collects the messages instead, so it can name the input that broke it.
void fail(const char *file, int line, const QString &what);
void setCollectFailures(bool collect);
QStringList takeFailures();

// Every request the agent might start goes to a closed port on this machine: an input
// names arbitrary hosts, and nothing may ever reach one.
void confineNetwork();

// Drops the agent's debug lines (one per input and more would drown the fuzzer's output);
// FUZZ_VERBOSE=1 keeps them.
void quietLog();

// A fresh directory below the temporary directory, removed at exit (a crash leaves it for
// a look).
QString scratchDirectory(const QString &name);

// Every entry below dir (hidden ones and links too), relative to dir, mapped to the
// file's content, "<dir>" or "-> target" for a link. Links are never followed.
QMap<QString, QString> snapshotTree(const QString &dir);

bool writeFile(const QString &path, const QByteArray &data);

// The path as the operating system sees it: the native name ends at the first NUL.
QString osView(const QString &path);

// Walks a parsed value in instrumented code, so the fuzzer sees which shapes an input
// produced; the parsers themselves (Qt's) give it no coverage to follow.
void touch(const QJsonValue &value, int depth = 0);

// The text as a JSON string, so control characters show in a message.
QString quoted(const QString &text);

// True when path, cleaned, lies strictly below dir.
bool isStrictlyInside(const QString &path, const QString &dir);

// The release entry the policy targets analyse their input for: item 7, version 1.4.0.
const QJsonObject &policyRelease();
// The checks on the queue entry that the analysis of `policy` for policyRelease() made in
// the install directory `install`.
void checkQueuedPolicy(const QJsonObject &policy, const QJsonObject &entry, const QString &install);

// The file the patch target's inputs apply to, and the file they should make of it.
QByteArray patchSource();
QByteArray patchTarget();

// A target's fixture, made on first use and kept for the life of the process. The network
// is confined before the fixture exists, so nothing it builds can reach another host.
template <class T>
T &fixture()
{
    static T *const instance = [] {
        confineNetwork();
        return new T;
    }();
    return *instance;
}

} // namespace Fuzz

#define FUZZ_CHECK(condition, what)                          \
    do {                                                     \
        if (!(condition))                                    \
            Fuzz::fail(__FILE__, __LINE__, (what));          \
    } while (false)
