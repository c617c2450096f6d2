#pragma once

#include <QString>

// What both ways of holding a directory (pinneddir_posix.cpp, pinneddir_portable.cpp) take
// as one entry's name, and how they spell its path.
namespace PinnedDirNames {

// One entry of one directory: never empty, "." or "..", and no separator.
inline bool isEntryName(const QString &name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\\')
           && !name.contains(QChar(0));
}

inline QString joined(const QString &directory, const QString &name)
{
    return directory.endsWith('/') ? directory + name : directory + '/' + name;
}

} // namespace PinnedDirNames
