#pragma once

#include <QtGlobal>

#include <deque>

// Judges whether a transfer keeps a minimum rate: it must bring at least `minimumBytes` in
// every window of `windowMs`, or, where less than that was left of the body when the window
// began, the rest. A host that sends a byte now and then never trips a silence limit; this
// catches it.
//
// The transfer is sampled at each check; a window is measured from the latest sample taken
// at least a window ago, so it can come out up to one check interval longer than the
// window, never shorter: a transfer is never judged slow on a window it has not had.
class MinimumRateWatch
{
public:
    static constexpr qint64 DefaultMinimumBytes = 64 * 1024;
    static constexpr qint64 DefaultWindowMs = 120000;
    // Checks per window.
    static constexpr int ChecksPerWindow = 8;

    void configure(qint64 minimumBytes, qint64 windowMs);
    qint64 minimumBytes() const { return minimum; }
    qint64 windowMs() const { return window; }
    qint64 checkIntervalMs() const { return qMax<qint64>(1, window / ChecksPerWindow); }

    // A new attempt, nothing received yet.
    void start(qint64 nowMs);
    // False when the last window brought less than it had to. `received` counts the bytes
    // the attempt has taken so far, `bytesLeft` what it may still bring (-1: unknown, as
    // before an answer's headers, or for a body of no announced length).
    bool check(qint64 nowMs, qint64 received, qint64 bytesLeft);
    // What the last check measured, for the log.
    qint64 lastWindowBytes() const { return measuredBytes; }
    qint64 lastWindowMs() const { return measuredMs; }

private:
    struct Sample
    {
        qint64 timeMs;
        qint64 received;
    };

    qint64 minimum = DefaultMinimumBytes;
    qint64 window = DefaultWindowMs;
    std::deque<Sample> samples;
    qint64 measuredBytes = 0;
    qint64 measuredMs = 0;
};
