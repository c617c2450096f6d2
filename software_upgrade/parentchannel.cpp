/*
 * Opens a QFile on the existing stdout for one word; close flushes the word but leaves stdout
 * itself open.
 */
#include "parentchannel.h"

#include <QFile>

#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

void WriteToParent(const char *word)
{
    QFile out;
    out.open(stdout, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
    out.write(word, qint64(std::strlen(word)));
    out.close();
}

void IgnoreBrokenPipe()
{
#ifdef Q_OS_UNIX
    std::signal(SIGPIPE, SIG_IGN);
#endif
}
