#include "pinneddir.h"

// What is the same for every way of holding a directory; the rest is in pinneddir_posix.cpp
// and pinneddir_portable.cpp, of which the build compiles one.

PinnedDir PinnedDir::walk(const QStringList &names, bool create, QString &why, bool *missing) const
{
    if (missing)
        *missing = false;
    if (names.isEmpty())
        return again();
    PinnedDir current = sub(names.first(), create, why, missing);
    for (int i = 1; i < names.size() && current.isValid(); ++i)
        current = current.sub(names.at(i), create, why, missing);
    return current;
}
