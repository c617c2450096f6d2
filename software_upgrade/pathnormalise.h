#pragma once

#include <QString>

// Paths in the form the agent uses them, with "/" as the only separator. The install layout
// and the path rules both build on these; pathrules.h brings them to its callers.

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
