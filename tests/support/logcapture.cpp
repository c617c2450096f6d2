/*
 * Keeps the messages in one file-wide list, because a Qt message handler is a plain function with
 * no object to write to. The constructor empties the list and installs the handler; the destructor
 * reinstalls the handler it found.
 */
#include "logcapture.h"

namespace {
QStringList captured;
}

LogCapture::LogCapture()
{
    captured.clear();
    previous = qInstallMessageHandler(&LogCapture::collect);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
}

QStringList LogCapture::messages() const
{
    return captured;
}

int LogCapture::count(const QString &text) const
{
    int n = 0;
    // A message counts once, however often the text occurs in it.
    for (const QString &message : captured)
        n += message.contains(text) ? 1 : 0;
    return n;
}

int LogCapture::indexOf(const QRegularExpression &pattern) const
{
    for (int i = 0; i < captured.size(); ++i) {
        if (pattern.match(captured.at(i)).hasMatch())
            return i;
    }
    return -1;
}

void LogCapture::collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    captured.append(message);
}
