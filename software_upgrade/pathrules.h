#pragma once

#include <QString>

// Names that arrive from the network and become parts of local paths. Each must stay
// inside the place it is joined to.

// A release version names one directory level: not empty, ".", "..", and no "/", "\", ":"
// or NUL.
bool IsSafeVersion(const QString &version);

// A file path relative to its release directory: not absolute, no drive letter, no "\",
// ":" or NUL, and no empty, "." or ".." segment.
bool IsSafeRelativePath(const QString &path);
