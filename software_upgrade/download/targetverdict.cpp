#include "targetverdict.h"

#include "finalcheck.h"
#include "stagedtarget.h"

#include <QDebug>
#include <QFile>

TargetVerdict::Kind TargetVerdict::judge(StagedTarget &target, const QString &root, const QString &path,
                                         FinalCheck &check, qint64 sizeLimit, quint64 offset, bool resumeStaged)
{
    at = offset;
    present = -1;
    // Bytes go to a staging file first; the target's name gets them only once they are checked.
    QString refusal;
    if (!target.setTarget(root, path, refusal)) {
        qDebug().noquote() << "refusing" << path + ":" << refusal;
        return Refused;
    }
    const PinnedDir::Kind atName = target.finalKind(refusal);
    if (atName != PinnedDir::File && atName != PinnedDir::Missing) {
        // Nothing is read or written through a link planted on the way or at the name.
        qDebug().noquote() << "refusing" << path + ":" << refusal;
        target.forget();
        return Refused;
    }

    check.restart();
    const qint64 staged = target.stagedSize();
    if (resumeStaged && at == 0 && staged > 0 && (sizeLimit < 0 || staged <= sizeLimit)) {
        // A file staged whole but killed before its rename asks for its last byte again: a
        // host answers a range past the end with 416, not with the rest of nothing.
        const qint64 declaredSize = check.expected().size;
        at = quint64(declaredSize > 0 && staged == declaredSize ? staged - 1 : staged);
    }
    bool continuesStaged = at > 0 && staged >= 0;
    if (atName == PinnedDir::File && settleFinal(target, check, staged, continuesStaged))
        return Present;
    if (continuesStaged && staged >= 0) {
        // Continue from what is really there; never fill a gap with zeros.
        at = qMin<quint64>(at, quint64(staged));
        QFile stagedFile;
        QString why;
        FileDigests whole;
        check.restart();
        if (!target.openStaged(stagedFile, why) || !check.readFile(stagedFile, at, whole))
            continuesStaged = false;
    }
    if (continuesStaged)
        return Continue;
    target.removeStaged();
    at = 0;
    check.restart();
    return StartOver;
}

bool TargetVerdict::settleFinal(StagedTarget &target, FinalCheck &check, qint64 staged, bool &continuesStaged)
{
    QFile existing;
    QString why;
    FileDigests whole;
    // A file an older layout left at the target's name may be the one to continue: its
    // first bytes up to the offset are hashed on the way.
    const bool mayAdopt = at > 0 && staged < 0;
    const bool readable = target.openFinal(existing, why) && check.readFile(existing, mayAdopt ? at : 0, whole);
    const qint64 existingSize = existing.isOpen() ? existing.size() : -1;
    // A file that cannot be read has an empty digest, which is what an empty "md5" expects.
    const QString md5 = readable ? whole.md5Hex() : QString();
    const QString sha256 = readable ? whole.sha256Hex() : QString();
    const bool complete = check.isExpected(md5, sha256, existingSize);
    // An earlier run may have put it there, and been killed before its bytes were synced.
    if (complete)
        target.makeDurable(existing);
    existing.close();
    if (complete) {
        target.removeStaged();
        present = existingSize;
        return true;
    }
    if (mayAdopt && readable && target.adoptFinal(why)) {
        // Continued as a staging file, it takes the name again only once checked.
        at = qMin<quint64>(at, quint64(existingSize));
        continuesStaged = true;
    } else {
        // Bytes that are not the file never stay under its name.
        target.removeFinal();
        check.restart();
    }
    return false;
}
