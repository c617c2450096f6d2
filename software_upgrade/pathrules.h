#pragma once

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

// Replaces every `from` by `to` in one left-to-right pass (three slashes become two, not one).
QString ReplaceAll(QString text, const QString &from, const QString &to);

// The two normalisers below turn "\" and "//" into "/", one left-to-right pass each; they
// differ in the order of the passes, and a path holding "\/" or "\\" comes out of them
// differently ("a\/b": "a/b" as given, "a//b" as local).

// A path the agent is given, in the form it keeps it: the install directory argument, a
// file path a policy lists, the executable's directory. Such a path may be written the
// Windows way, so every "\" is turned into "/" first, and then every "//" into "/": a
// doubled backslash collapses like a doubled slash.
QString NormaliseGivenPath(const QString &path);

// A path the agent joined from its own parts (the install directory, a release, a file),
// in the form it opens it: every "//" that a join left (a directory ending in "/") turned
// into "/" first, and then every "\" into "/".
QString NormaliseLocalPath(const QString &path);

// An entry that leads somewhere else: a symbolic link or a junction, never a Windows
// shortcut, which is an ordinary file. Where the agent writes or removes, it is never followed.
bool IsLink(const QFileInfo &entry);
