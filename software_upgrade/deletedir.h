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

// Removes the releases of item `softwareId` below root that `keep` does not name: each entry of
// root/<softwareId> whose name a version may have (IsSafeVersion) and that is a directory, with
// all it holds, or a link, as a link. Nothing else in the item's directory is touched: not its
// files, not the agent's staging directory, not a folder no release could be named after. The
// item's directory goes too when that leaves it empty; a link in its place goes as a link.
// Everything is reached by handle from the root, as RemoveTreeInside does. False when the root
// cannot be opened or a release directory remains; true when they are all gone or never were.
bool RemoveItemReleasesInside(const QString &root, int softwareId, const QStringList &keep);
