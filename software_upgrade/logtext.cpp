/*
 * Puts an escaping step in front of the Qt message handler already in place. Once installed,
 * escapingHandler receives each message, rewrites its text and passes type and context on
 * unchanged to printer, the handler saved at installation.
 */
#include "logtext.h"

#include <QtGlobal>

namespace {

QtMessageHandler printer = nullptr;

void escapingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    printer(type, context, EscapedForLog(message));
}

bool needsEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

} // namespace

QString EscapedForLog(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (!needsEscape(c)) {
            escaped += ch;
        } else if (c == '\n') {
            escaped += QLatin1String("\\n");
        } else if (c == '\r') {
            escaped += QLatin1String("\\r");
        } else if (c == '\t') {
            escaped += QLatin1String("\\t");
        } else if (c <= 0xff) {
            // Two hex digits, padded with zero: a bell (7) becomes "\x07", an escape character
            // (27) "\x1b".
            escaped += QString("\\x%1").arg(unsigned(c), 2, 16, QChar('0'));
        } else {
            escaped += QString("\\u%1").arg(unsigned(c), 4, 16, QChar('0'));
        }
    }
    return escaped;
}

QString ShortenedForLog(const QString &text, int limit)
{
    if (text.size() <= limit)
        return text;
    return text.left(limit) + QString("... (%1 characters in all)").arg(text.size());
}

void InstallLogEscaping()
{
    // Qt hands back its default handler when none was installed.
    const QtMessageHandler previous = qInstallMessageHandler(escapingHandler);
    // A second call gets escapingHandler itself back; saving that as printer would make the
    // handler call itself without end.
    if (previous != escapingHandler)
        printer = previous;
}
