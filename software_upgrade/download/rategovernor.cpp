/*
 * Keeps a token bucket counted in bytes, refilled for the time gone by whenever it is asked. A
 * worker asks allowance(), reads, and reports the bytes to spend(), or waits for msUntil().
 */
#include "rategovernor.h"

#include <cmath>
#include <limits>

namespace {

// The bucket holds this share of a second's worth of bytes ...
constexpr double BurstSeconds = 0.25;
// ... but never less than this, so a slow cap still reads in sensible pieces.
constexpr qint64 MinimumBurst = 16 * 1024;

} // namespace

RateGovernor::RateGovernor(qint64 rate)
{
    clock.start();
    setRate(rate);
}

void RateGovernor::setRate(qint64 rate)
{
    bytesPerSecond = qMax<qint64>(0, rate);
    tokens = 0;
    lastNs = clock.nsecsElapsed();
}

qint64 RateGovernor::burstBytes() const
{
    return qMax<qint64>(MinimumBurst, qint64(double(bytesPerSecond) * BurstSeconds));
}

qint64 RateGovernor::readBufferSize(qint64 ceiling) const
{
    return qMin(ceiling, 2 * burstBytes());
}

void RateGovernor::refill()
{
    const qint64 now = clock.nsecsElapsed();
    tokens = qMin(double(burstBytes()), tokens + double(bytesPerSecond) * double(now - lastNs) / 1e9);
    lastNs = now;
}

qint64 RateGovernor::allowance()
{
    if (!limits())
        return std::numeric_limits<qint64>::max();
    refill();
    return qint64(tokens);
}

void RateGovernor::spend(qint64 bytes)
{
    if (limits())
        tokens -= double(bytes);
}

int RateGovernor::msUntil(qint64 bytes)
{
    if (!limits())
        return 1;
    refill();
    // More than a full bucket never comes together, so the request is capped at one. At 100000
    // bytes a second the bucket holds 25000; with 5000 in it, a request for 40000 waits for 20000,
    // which is 200 ms.
    const double missing = double(qMin(bytes, burstBytes())) - tokens;
    if (missing <= 0)
        return 1;
    return qMax(1, int(std::ceil(missing * 1000.0 / double(bytesPerSecond))));
}
