/*
 * Steps down from a held directory by name: walk() chains sub(), which has openSubdir() do the
 * opening and turns a failure into a reason.
 */
#include "pinneddir.h"

#include "pinneddir_names.h"

// What is the same for every way of holding a directory; the rest is in pinneddir_posix.cpp
// and pinneddir_portable.cpp, of which the build compiles one.

PinnedDir PinnedDir::sub(const QString &name, bool create, QString &why, bool *missing) const
{
    PinnedDir child;
    if (missing)
        *missing = false;
    // An invalid parent leaves `why` as the caller passed it.
    if (!isValid())
        return child;
    const QString path = PinnedDirNames::joined(dirPath, name);
    if (!PinnedDirNames::isEntryName(name)) {
        why = path + ": not a directory name";
        return child;
    }
    QString failure;
    const Kind found = openSubdir(name, create, child, failure);
    if (child.isValid()) {
        child.dirPath = path;
        return child;
    }
    if (missing)
        *missing = found == Missing;
    // Only a failed creation brings its own reason; otherwise the kind found at the name words it.
    if (!failure.isEmpty())
        why = failure;
    else
        why = found == Link ? path + " is a link" : found == Missing ? path + " does not exist" : path + " is not a directory";
    return child;
}

PinnedDir PinnedDir::walk(const QStringList &names, bool create, QString &why, bool *missing) const
{
    if (missing)
        *missing = false;
    if (names.isEmpty())
        return again();
    PinnedDir current = sub(names.first(), create, why, missing);
    // Stops at the first level that fails, so `why` and `missing` describe that level.
    for (int i = 1; i < names.size() && current.isValid(); ++i)
        current = current.sub(names.at(i), create, why, missing);
    return current;
}
