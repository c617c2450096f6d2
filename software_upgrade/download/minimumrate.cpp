#include "minimumrate.h"

void MinimumRateWatch::configure(qint64 minimumBytes, qint64 windowMs)
{
    minimum = qMax<qint64>(1, minimumBytes);
    window = qMax<qint64>(1, windowMs);
}

void MinimumRateWatch::start(qint64 nowMs)
{
    samples.clear();
    samples.push_back({nowMs, 0});
    measuredBytes = 0;
    measuredMs = 0;
}

bool MinimumRateWatch::check(qint64 nowMs, qint64 received, qint64 bytesLeft)
{
    if (samples.empty())
        start(nowMs);
    samples.push_back({nowMs, received});
    // The window starts at the latest sample that lies a whole window back; older ones are
    // of no further use.
    while (samples.size() > 1 && samples.at(1).timeMs <= nowMs - window)
        samples.pop_front();
    const Sample &from = samples.front();
    measuredBytes = received - from.received;
    measuredMs = nowMs - from.timeMs;
    if (measuredMs < window)
        return true; // not a whole window yet
    // What was left when the window began: what is left now and what the window brought.
    qint64 required = minimum;
    if (bytesLeft >= 0)
        required = qMin(required, bytesLeft + measuredBytes);
    return measuredBytes >= required;
}
