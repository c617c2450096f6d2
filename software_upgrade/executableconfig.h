#pragma once

#include <QByteArray>
#include <QString>

// config.ini beside the executable, which the operator writes and the agent only reads. Every
// call reads the file afresh; a missing file reads as empty.
namespace ExecutableConfig {

// The group "customization" as the text of a JSON object, which the version query sends: the
// group's own keys (not those of sub-groups) with their values, leaving out empty values and
// those equal to `branch`; empty when none is left.
QByteArray GetCustomization(const QString &branch);
// The cap on the download rate (group "download", key "maxBytesPerSecond"), in bytes per
// second; 0 when absent, 0, or not a whole number above 0.
qint64 GetMaxBytesPerSecond();
// How many files of the queue are fetched at once (group "download", key "filesInFlight"),
// from 1 to MaxFilesInFlight; 0 when absent, 1 when not such a number.
int GetFilesInFlight();
constexpr int MaxFilesInFlight = 16;

} // namespace ExecutableConfig
