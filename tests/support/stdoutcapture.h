#pragma once

#include <QByteArray>
#include <QTemporaryFile>
#include <QtGlobal>

// Collects what the agent writes to the parent on standard output. The test log also goes
// to stdout, so log messages go through `handler` (to stderr by default) while the capture
// is on; nothing may fail a test inside it.
class StdoutCapture
{
public:
    explicit StdoutCapture(QtMessageHandler handler = logToStderr);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Ends the capture (if still on) and returns everything written meanwhile.
    QByteArray take();

    static void logToStderr(QtMsgType, const QMessageLogContext &, const QString &message);

private:
    QTemporaryFile file;
    int saved = -1;
    QtMessageHandler previous = nullptr;
};
