#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>

// The waits the agent chooses for itself. Each draws its random share from a generator the
// caller owns, so a test can seed it and see the same waits every run.

// The period between two version queries: ten minutes, plus or minus up to half a minute,
// drawn anew for every period. Agents started together drift apart instead of asking the
// service in step for ever.
constexpr int QueryPeriodMs = 600000;
constexpr int QueryPeriodSpreadMs = 30000;
int NextQueryPeriodMs(QRandomGenerator &random);

// A service that answers 429 or 503 may ask, with Retry-After, not to be asked again for a
// while: a number of seconds or an HTTP date. The wait is capped at a day, and up to a
// tenth more is added so that a fleet told the same time does not come back in step.
// -1 when the value is neither form.
constexpr qint64 RetryAfterCeilingSeconds = 24 * 60 * 60;
qint64 RetryAfterMs(const QByteArray &value, const QDateTime &now, QRandomGenerator &random);

// The wait before an attempt that follows the `breaks`-th break of a file in a row (1 for
// the first): `firstMs`, doubling each time up to `ceilingMs`, plus up to a quarter more.
int BackoffMs(int breaks, int firstMs, int ceilingMs, QRandomGenerator &random);
