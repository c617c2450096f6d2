#pragma once

#include <QStringList>

class QTextStream;

// publish_release's command line: `arguments` as the program got them, its name first. What
// is asked for goes to `out` (the usage, the version, a public key); what is done and every
// reason not to, to `err`. Returns the exit code: 0 when done, 1 when the release or the
// answer is refused or cannot be written, 2 when the command line makes no sense (an unknown
// option names itself, and the usage follows).
int RunPublishRelease(const QStringList &arguments, QTextStream &out, QTextStream &err);

// What --help prints.
extern const char PublishReleaseUsage[];
