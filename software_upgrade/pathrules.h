#pragma once

#include "pathnormalise.h"

#include <QString>

class QFileInfo;

// Names that arrive from the network and become parts of local paths. Each must stay
// inside the place it is joined to, on Linux and on Windows alike.

// A release version names one directory level: not empty, ".", "..", no "/", "\", ":" or
// NUL, not the name of the agent's staging directory (nor the one earlier agents used), and
// a name Windows reads as written (see IsPortableName).
bool IsSafeVersion(const QString &version);

// A file path relative to its release directory, as the policy lists it after
// NormaliseGivenPath: not absolute, no drive letter, no "\", ":" or NUL, no empty, "."
// or ".." segment, and every segment a name Windows reads as written.
bool IsSafeRelativePath(const QString &path);

// One name that Win32 opens as written: it does not end in a dot or a space (Win32 strips
// them, so ".. " would act as ".."), and it does not name a device (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9, in any letter case, with or without an extension).
bool IsPortableName(const QString &name);

// An entry that leads somewhere else: a symbolic link or a junction, never a Windows
// shortcut, which is an ordinary file. Where the agent writes or removes, it is never followed.
bool IsLink(const QFileInfo &entry);
