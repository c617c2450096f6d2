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
    for (const QString &message : captured)
        n += message.contains(text) ? 1 : 0;
    return n;
}

void LogCapture::collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    captured.append(message);
}
