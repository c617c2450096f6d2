#include "workerrun.h"

#include <QDeadlineTimer>

WorkerRun::WorkerRun() : outcomes(&worker, &downloadhttp::DownWorkFinished) {}

bool WorkerRun::start(QJsonObject job, quint64 offset, bool resume)
{
    const int before = outcomes.count();
    const bool accepted = worker.Init(job, offset, resume);
    reportedWithinInit = reportedWithinInit || outcomes.count() > before;
    return accepted;
}

int WorkerRun::outcome(int n)
{
    if (reportedWithinInit)
        return OutcomeWithinInit;
    // The spy's own event loop: a polling wait would hold back the timers of a host in this
    // process, and with them the pace of the transfer.
    const QDeadlineTimer deadline(OutcomeTimeoutMs);
    while (outcomes.count() <= n && !deadline.hasExpired())
        outcomes.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    return outcomes.count() > n ? outcomes.at(n).at(0).toInt() : NoOutcome;
}

bool WorkerRun::single()
{
    return !outcomes.wait(NoSecondOutcomeMs) && outcomes.count() == 1;
}
