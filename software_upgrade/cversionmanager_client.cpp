// What the client sees of an update cycle (software_upgrade.progress.json) and what it asks
// of the transfer (software_upgrade.control.ini): a pause, and a cap of its own.

#include "cversionmanager.h"

#include "download/downloadhttp.h"
#include "downloadcontrol.h"
#include "installlayout.h"
#include "records.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>

void CVersionManager::SetUpClientFiles()
{
    progress = new ProgressFile(this);
    progress->setSampler([this] {
        qint64 staged = 0;
        qint64 received = policyWorker->receivedBytes();
        for (const downloadhttp *worker : fileWorkers()) {
            staged += worker->stagedFileBytes();
            received += worker->receivedBytes();
        }
        return ProgressFile::Sample{staged, received};
    });
    progress->setIdleProbe([this] {
        // A cycle that ended by giving up (the retry limit, the attempt bounds, no room) leaves
        // its work lists empty; a query still out is waited for.
        return !IsBusy() && networkManager->findChildren<QNetworkReply *>().isEmpty();
    });
    control = new DownloadControl(this);
    connect(progress, &ProgressFile::stateChanged, control, [this](ProgressFile::State state) {
        control->setCycleRunning(state != ProgressFile::State::Idle);
        // A cycle that ended while paused leaves no file to start at the unpause.
        if (state == ProgressFile::State::Idle)
            heldStep = nullptr;
    });
    connect(control, &DownloadControl::changed, this, &CVersionManager::ApplyDownloadControl);
}

// Once the install directory is the agent's.
void CVersionManager::WatchClientFiles()
{
    progress->setPath(layout.root() + "/" + ProgressFile::FileName);
    control->watch(layout.root());
}

// While the client says paused, a cycle at its files shows "paused".
void CVersionManager::ShowProgress(ProgressFile::State state)
{
    if (state == ProgressFile::State::Downloading && control->settings().paused)
        state = ProgressFile::State::Paused;
    progress->setState(state);
}

void CVersionManager::StartProgressCycle()
{
    progress->startCycle();
    ShowProgress(ProgressFile::State::Querying);
}

// The policies are in: the cycle's files, and their sizes where every policy gives them.
void CVersionManager::BeginFilePhase()
{
    int files = 0;
    qint64 bytes = 0;
    for (const QueueEntry &entry : std::as_const(softwareQueue)) {
        for (int i = 0; i < entry.fileCount(); ++i) {
            ++files;
            const double size = entry.file(i).size();
            if (bytes >= 0 && size >= 0 && size == double(qint64(size)))
                bytes += qint64(size);
            else
                bytes = -1;
        }
    }
    progress->setTotals(files, bytes);
    ShowProgress(ProgressFile::State::Downloading);
}

// A reply that started no cycle ends the query.
void CVersionManager::ShowProgressAfterReply()
{
    if (!IsBusy())
        ShowProgress(ProgressFile::State::Idle);
}

// A file start waits while the client says paused: nothing is fetched, copied or patched.
// True when `step` was kept for the moment the client unpauses.
bool CVersionManager::HoldWhilePaused(std::function<void()> step)
{
    if (!control->settings().paused)
        return false;
    heldStep = [this, step = std::move(step)] {
        if (IsBusy())
            step();
    };
    return true;
}

// What the control file asks for, applied: the cap it gives in place of config.ini's (held to
// the same lowest cap), and the pause. Pausing stops the file in flight as a break that
// counts for nothing; unpausing continues it with Range where it stopped.
void CVersionManager::ApplyDownloadControl()
{
    const DownloadControl::Settings &asked = control->settings();
    // config.ini's cap was made usable as it was read.
    const qint64 cap = asked.maxBytesPerSecond >= 0 ? UsableRateCap(asked.maxBytesPerSecond) : configRateCap;
    if (cap != rateGovernor.rate()) {
        rateGovernor.setRate(cap);
        if (cap > 0)
            qDebug().noquote() << QString("downloads capped at %1 bytes per second").arg(cap);
        else
            qDebug().noquote() << "downloads not capped";
        policyWorker->rateChanged();
        for (downloadhttp *worker : fileWorkers())
            worker->rateChanged();
    }

    if (asked.paused && !fileWorker->isHeld()) {
        qDebug().noquote() << "downloads paused by the client";
        for (downloadhttp *worker : fileWorkers())
            worker->hold();
        if (progress->state() == ProgressFile::State::Downloading)
            ShowProgress(ProgressFile::State::Paused);
    } else if (!asked.paused && fileWorker->isHeld()) {
        qDebug().noquote() << "downloads resumed by the client";
        if (progress->state() == ProgressFile::State::Paused)
            ShowProgress(ProgressFile::State::Downloading);
        for (downloadhttp *worker : fileWorkers())
            worker->release();
        if (heldStep) {
            const std::function<void()> step = std::move(heldStep);
            heldStep = nullptr;
            step();
        }
    }
}
