#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every log message while it lives, in place of printing it, so that a test can say
// what was logged and how often. One at a time.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList messages() const;
    // How many messages contain `text`.
    int count(const QString &text) const;
    // Index of the first message that matches, -1 if none.
    int indexOf(const QRegularExpression &pattern) const;

private:
    static void collect(QtMsgType, const QMessageLogContext &, const QString &message);
    QtMessageHandler previous = nullptr;
};
