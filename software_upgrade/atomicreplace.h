#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` by `text`: written beside it, at `path` + ".new", then renamed
// over it, so a reader (or a kill) sees the old file or the new one, never a part. No sync:
// the bytes reach the disk when the system writes them back. Only one process may save a
// given path at a time.
//
// Where the system can swap two names in one rename (Linux), the old file takes the name
// ".new" and is written over by the next save. A file replaced by a rename is freed, and a
// new one allocated, on every save; on some file systems that costs as much as the rest of
// the save together, for a file saved several times per downloaded file. On other POSIX
// systems the ".new" file is made anew each time. Elsewhere (Windows, and a portable build)
// QSaveFile writes the text under a name of its own and renames it over the file, synced.
//
// A link at `path` or at ".new" is replaced, never written through.
//
// SpareFile::None is for a file that others list beside their own and that is saved seldom
// enough for the allocation not to matter: the ".new" file is made anew for each save and
// renamed over the file, so nothing but a kill leaves it behind, and no platform syncs it.
enum class SpareFile { Kept, None };
bool ReplaceFileAtomically(const QString &path, const QByteArray &text, SpareFile spare = SpareFile::Kept);

// Removes the file at `path` and what its saves left beside it.
void RemoveReplacedFile(const QString &path);
