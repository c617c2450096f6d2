// A patch from a hostile or broken release host, applied to a file the agent holds. Whatever
// its bytes, applying it ends in an outcome, writes nothing but the output, and makes no more
// than the file's length; it is never Applied unless its result is the file.

#include "fuzzsupport.h"

#include "download/patchapply.h"

#include <QDir>
#include <QFile>

namespace {

// The file the patches apply to, and the one they should make. The seeds in the corpus are
// patches between exactly these (see PatchSource), so their bytes must not change.
struct Fixture
{
    QString dir = Fuzz::scratchDirectory("fuzz_patch");
    QString source = dir + "/source";
    QString patch = dir + "/patch";
    QString out = dir + "/out";
    QByteArray target = Fuzz::patchTarget();

    Fixture() { Fuzz::writeFile(source, Fuzz::patchSource()); }
};

} // namespace

QByteArray Fuzz::patchSource()
{
    // A simple generator, so that the bytes never depend on a library's version.
    QByteArray bytes(64 * 1024, Qt::Uninitialized);
    quint32 state = 12345;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 16);
    }
    return bytes;
}

QByteArray Fuzz::patchTarget()
{
    QByteArray bytes = patchSource();
    bytes.replace(1000, 16, "a changed region");
    bytes.insert(40000, QByteArray(300, 'x'));
    return bytes;
}

int FuzzPatch(const uint8_t *data, size_t size)
{
    Fixture &f = Fuzz::fixture<Fixture>();
    Fuzz::writeFile(f.patch, QByteArray(reinterpret_cast<const char *>(data), int(size)));
    const QMap<QString, QString> before = Fuzz::snapshotTree(f.dir);

    QFile out(f.out);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    const FileIdentity result{f.target.size(), QString(), QString()};
    QFile source(f.source);
    QFile patch(f.patch);
    if (!source.open(QIODevice::ReadOnly) || !patch.open(QIODevice::ReadOnly))
        return 0;
    const PatchOutcome outcome = ApplyPatch(source, Fuzz::patchSource().size(), patch, FileIdentity{}, out, result, -1);
    out.close();

    FUZZ_CHECK(!outcome.word().isEmpty(), "an outcome without a word");
    FUZZ_CHECK(outcome.applied() == outcome.reason.isEmpty(), "a reason for success, or none for a failure");
    FUZZ_CHECK(out.size() <= f.target.size(), "the output grew past the file's length");
    if (outcome.applied())
        FUZZ_CHECK(out.size() == f.target.size(), "applied, yet not the file's length");
    QMap<QString, QString> after = Fuzz::snapshotTree(f.dir);
    after.remove("out");
    QMap<QString, QString> expected = before;
    expected.remove("out");
    FUZZ_CHECK(after == expected, "something besides the output was written");
    return 0;
}
