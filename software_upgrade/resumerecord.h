#pragma once

#include <QString>
#include <QtGlobal>

// The resume record: group "down" of breakconfig.ini in the install directory, which the file
// worker keeps while a file downloads, so that a download cut off by a restart goes on where it
// stopped. The settings store reads it whole (ConfigManager::GetDownRecord) and writes it whole
// where an attempt starts and in part as it goes; keys missing from the file read as the
// defaults here.
struct ResumeRecord
{
    int softwareId = 0;   // "softwareId"
    QString version;      // "version"
    QString fileName;     // "fileName": the file's path in its policy
    QString state;        // "state": a ResumeState word
    quint64 startPos = 0; // "startpos": how many of the file's bytes are on disk
};
