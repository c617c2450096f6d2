#pragma once

#include "download/downloadhttp.h"

#include <QJsonObject>
#include <QSignalSpy>

// One download worker and the outcomes it reports, for running a job to its end:
//
//     WorkerRun run;
//     QVERIFY(run.start(job, offset));
//     QCOMPARE(run.outcome(), 1);
//     QVERIFY(run.single());
//
// The worker is an ordinary member, to be configured before start() and looked at after.
class WorkerRun
{
public:
    static constexpr int OutcomeTimeoutMs = 20000;
    // Bounds a negative check only: a second outcome would arrive within this time.
    static constexpr int NoSecondOutcomeMs = 100;
    // What outcome() gives, never a real outcome, when the worker reported nothing in time,
    // or reported from inside Init: outcomes go through the event loop, so a caller that
    // starts the next job from its outcome handler does not nest.
    static constexpr int NoOutcome = -100;
    static constexpr int OutcomeWithinInit = -101;

    WorkerRun();

    // Init's own answer: false when the job was refused at once (its outcome still follows).
    bool start(QJsonObject job, quint64 offset = 0, bool resume = true);
    // The n-th outcome (from 0), waited for until OutcomeTimeoutMs.
    int outcome(int n = 0);
    // True when exactly one outcome came and no second follows within NoSecondOutcomeMs.
    bool single();

    downloadhttp worker;
    QSignalSpy outcomes;

private:
    bool reportedWithinInit = false;
};
