#include "delays.h"

#include <QLocale>

namespace {

// The three forms HTTP dates come in, always in GMT: the preferred one and two obsolete
// ones that senders may still use.
QDateTime parseHttpDate(const QByteArray &value)
{
    const QString text = QString::fromLatin1(value).simplified();
    const QLocale c = QLocale::c();
    // Sun, 06 Nov 1994 08:49:37 GMT, and the older Sun Nov  6 08:49:37 1994.
    for (const QString &format : {QString("ddd, dd MMM yyyy hh:mm:ss 'GMT'"), QString("ddd MMM d hh:mm:ss yyyy")}) {
        QDateTime date = c.toDateTime(text, format);
        if (date.isValid()) {
            date.setTimeSpec(Qt::UTC);
            return date;
        }
    }
    // Sunday, 06-Nov-94 08:49:37 GMT. The parser would take the year as 19xx and then find
    // the weekday wrong, so the weekday is left out and the year read as this century's.
    const int comma = text.indexOf(", ");
    if (comma > 0) {
        QDateTime date = c.toDateTime(text.mid(comma + 2), "dd-MMM-yy hh:mm:ss 'GMT'");
        if (date.isValid()) {
            date.setTimeSpec(Qt::UTC);
            if (date.date().year() < 1970)
                date = date.addYears(100);
            return date;
        }
    }
    return QDateTime();
}

} // namespace

int NextQueryPeriodMs(QRandomGenerator &random)
{
    return QueryPeriodMs - QueryPeriodSpreadMs + int(random.bounded(2 * QueryPeriodSpreadMs + 1));
}

qint64 RetryAfterMs(const QByteArray &value, const QDateTime &now, QRandomGenerator &random)
{
    const QByteArray trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return -1;
    qint64 seconds = -1;
    bool digitsOnly = true;
    for (char c : trimmed)
        digitsOnly = digitsOnly && c >= '0' && c <= '9';
    if (digitsOnly) {
        // A decimal number, however many zeros lead it; however many digits follow them,
        // more than a day is a day.
        int first = 0;
        while (first < trimmed.size() - 1 && trimmed.at(first) == '0')
            ++first;
        const QByteArray digits = trimmed.mid(first);
        seconds = digits.size() > 6 ? RetryAfterCeilingSeconds : digits.toLongLong();
    } else {
        const QDateTime date = parseHttpDate(trimmed);
        if (!date.isValid())
            return -1;
        seconds = qMax<qint64>(0, now.toUTC().secsTo(date));
    }
    const qint64 ms = qMin(seconds, RetryAfterCeilingSeconds) * 1000;
    // Up to a tenth more, in whole milliseconds.
    return ms + qint64(random.bounded(double(ms) / 10.0 + 1.0));
}

int BackoffMs(int breaks, int firstMs, int ceilingMs, QRandomGenerator &random)
{
    qint64 nominal = qMax(1, firstMs);
    for (int i = 1; i < breaks && nominal < ceilingMs; ++i)
        nominal *= 2;
    nominal = qMin<qint64>(nominal, qMax(1, ceilingMs));
    return int(nominal + qint64(random.bounded(double(nominal) / 4.0)));
}
