#pragma once

#include <QString>

// Log lines carry text from the network: versions, tags, addresses, parts of bodies. A reader
// of the log (or a tool that parses it) must be able to trust that each line is one message
// of the agent's, so nothing the network sends may start a line of its own.

// `text` with every control character written as an escape: "\n", "\r" and "\t" as such,
// any other C0 or C1 control character and DEL as "\xHH", and the Unicode line and paragraph
// separators as "\u2028" and "\u2029". Everything else, non-ASCII letters included, stays.
QString EscapedForLog(const QString &text);

// At most `limit` characters of `text`; when cut, followed by how long it was.
QString ShortenedForLog(const QString &text, int limit);

// Sends every message through EscapedForLog before the handler that was in place prints it.
// The process calls this once, at start.
void InstallLogEscaping();
