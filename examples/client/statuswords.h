#pragma once

#include <QByteArray>
#include <QStringList>

// The agent's standard output is its two status words, "Update_Success" and "force", written
// back to back with nothing between them: two cycles that end in "force" put "forceforce" on
// the pipe, and a read may end in the middle of a word. This splits what arrives into words.
class StatusWords
{
public:
    // Takes the bytes read, returns the words they complete.
    QStringList feed(const QByteArray &bytes);

private:
    QByteArray pending;
};
