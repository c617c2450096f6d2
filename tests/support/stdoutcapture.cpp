/*
 * Points the stdout file descriptor at a temporary file and later back, so direct writes to the
 * descriptor are caught as well as stdio output.
 */
#include "stdoutcapture.h"

#include "testenv.h"

#include <cstdio>
#include <unistd.h>

StdoutCapture::StdoutCapture(QtMessageHandler handler)
{
    file.open();
    // Text still buffered from before would otherwise land in the capture file.
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    previous = qInstallMessageHandler(handler);
}

StdoutCapture::~StdoutCapture()
{
    take();
}

QByteArray StdoutCapture::take()
{
    if (saved >= 0) {
        // Buffered output must reach the file before the descriptor moves back.
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        saved = -1;
        qInstallMessageHandler(previous);
    }
    return TestEnv::readFile(file.fileName());
}

void StdoutCapture::logToStderr(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::fprintf(stderr, "%s\n", qPrintable(message));
}
