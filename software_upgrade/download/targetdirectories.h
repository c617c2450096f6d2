#pragma once

#include <QSet>
#include <QString>

// Where downloads may write: below one root directory, through real directories only. A
// link planted anywhere between the root and a target (an item or version directory, a
// subdirectory) or at the target itself would take a release's bytes somewhere else, so
// such a target is refused. The root itself is resolved once and may be reached through a
// link: it is the directory the agent was given.
//
// Each directory is checked once and then trusted until forget(): a release of thousands
// of files would otherwise look at the same directories thousands of times.
class TargetDirectories
{
public:
    // Targets must lie below `root`; with an empty root, only the target itself is looked at
    // and its directory is made as named. Another root than before starts the checks afresh.
    void setRoot(const QString &root);

    // Looks at what exists of the target's directories, and at the target, creating nothing.
    // False, with the reason in `why`, when the target must not be written.
    bool admit(const QString &target, QString &why);
    // Creates the target's missing directories one level at a time, checking each. False,
    // with the reason in `why`, when one cannot be made or is not a real directory.
    bool make(const QString &target, QString &why);
    // From here on, directories are checked again.
    void forget();

private:
    bool walk(const QString &target, bool create, QString &why);

    QString rootPath;
    QString resolvedRoot;
    QSet<QString> checked;
};
