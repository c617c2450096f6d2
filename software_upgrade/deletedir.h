#pragma once

#include <QString>

// Removes a directory tree, then every parent that has become empty. Hidden and system
// entries are not listed, so a directory holding one stays. True when the directory is
// gone at the end (or never existed); false for an empty path or when it remains.
bool DeleteDir(const QString &path);
