#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// The cap on the agent's download rate, shared by every worker that reads from the network.
// A worker takes bytes from its reply only as far as the allowance goes and leaves the rest
// in the reply's bounded read buffer; once that is full, the network layer stops reading the
// socket and TCP slows the host down. Nothing sleeps: a worker that is held back asks how
// long to wait and comes back on a timer.
//
// The allowance is a bucket that fills at the rate and holds at most a quarter of a second
// of it, so over any stretch of time no more than the rate times that stretch, plus that
// quarter of a second, is taken.
class RateGovernor
{
public:
    // 0: no cap.
    explicit RateGovernor(qint64 bytesPerSecond = 0);

    void setRate(qint64 bytesPerSecond);
    qint64 rate() const { return bytesPerSecond; }
    bool limits() const { return bytesPerSecond > 0; }

    // Bytes that may be taken now.
    qint64 allowance();
    void spend(qint64 bytes);
    // How long until `bytes` (no more than burstBytes()) may be taken; at least 1 ms.
    int msUntil(qint64 bytes);
    // The most the bucket holds, and so the most one read may take.
    qint64 burstBytes() const;
    // A reply's read buffer under this cap: enough for a full bucket and the next one.
    qint64 readBufferSize(qint64 ceiling) const;

private:
    void refill();

    qint64 bytesPerSecond = 0;
    double tokens = 0;
    qint64 lastNs = 0;
    QElapsedTimer clock;
};
