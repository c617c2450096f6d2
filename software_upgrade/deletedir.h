#pragma once

#include <QString>
#include <QStringList>

// Removes a directory tree, then every parent that has become empty: up to, but not
// including, `keep` when it is given, else up to the first that cannot be removed. Hidden
// and system entries are removed like any other. A link, at the top of the tree or
// anywhere in it, is removed as a link and never followed, whatever it leads to. True when
// the directory is gone at the end (or never existed); false for an empty path or when it
// remains.
bool DeleteDir(const QString &path, const QString &keep = QString());

// Removes root/segments[0]/.../segments[n-1] with DeleteDir, never leaving root: the root
// is resolved first (it may be given as ".", relative, or through a link), no segment may
// be empty, ".", ".." or hold a separator, and no directory on the way to the last segment
// may be a link. Emptied parents go up to root, never root itself. False when the tree is
// refused (logged) or remains; true when it is gone or never existed.
bool RemoveTreeInside(const QString &root, const QStringList &segments);
