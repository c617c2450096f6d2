#include "progressfile.h"

#include "atomicreplace.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QTimer>

#include <cmath>

ProgressFile::ProgressFile(QObject *parent) : QObject(parent), timer(new QTimer(this))
{
    timer->setInterval(IntervalMs);
    connect(timer, &QTimer::timeout, this, &ProgressFile::tick);
    clock.start();
}

void ProgressFile::setPath(const QString &file)
{
    path = file;
}

QString ProgressFile::stateWord(State state)
{
    switch (state) {
    case State::Idle: return "idle";
    case State::Querying: return "querying";
    case State::Downloading: return "downloading";
    case State::Paused: return "paused";
    case State::Finishing: return "finishing";
    }
    return "idle";
}

void ProgressFile::setState(State state)
{
    if (state == current)
        return;
    current = state;
    // Between cycles nothing moves: no samples are taken.
    if (state == State::Idle) {
        timer->stop();
        received.clear();
        fileInFlight = false;
        release = QJsonObject();
    } else if (!timer->isActive()) {
        timer->start();
        takeSample();
    }
    write(true);
    emit stateChanged(state);
}

void ProgressFile::startCycle()
{
    filesDone = filesTotal = 0;
    bytesTotal = 0;
    completedBytes = 0;
    fileInFlight = false;
    release = QJsonObject();
    receivedAtStart = sample ? sample().receivedBytes : 0;
    // The rate of the new cycle starts from here, so the first tick has one to show.
    received.clear();
    takeSample();
}

void ProgressFile::setTotals(int files, qint64 bytes)
{
    filesTotal = files;
    bytesTotal = bytes;
}

void ProgressFile::fileStarted(int softwareId, const QString &version)
{
    fileInFlight = true;
    release = QJsonObject{{"softwareId", softwareId}, {"version", version}};
}

void ProgressFile::fileCompleted(qint64 bytes)
{
    // The queue's last step reports the cycle complete as a file outcome of its own.
    if (!fileInFlight)
        return;
    fileInFlight = false;
    ++filesDone;
    completedBytes += bytes;
}

// Bytes per second over the window: what arrived between its oldest sample and now.
qint64 ProgressFile::rate()
{
    if (received.size() < 2)
        return 0;
    const qint64 ms = received.last().first - received.first().first;
    if (ms <= 0)
        return 0;
    return (received.last().second - received.first().second) * 1000 / ms;
}

QJsonObject ProgressFile::snapshot()
{
    const Sample now = sample ? sample() : Sample{};
    const qint64 done = completedBytes + (fileInFlight ? now.inFlightBytes : 0);
    const qint64 perSecond = rate();
    QJsonValue left = QJsonValue::Null;
    if (bytesTotal >= 0 && perSecond > 0)
        left = qint64(std::ceil(double(qMax<qint64>(0, bytesTotal - done)) / double(perSecond)));
    return QJsonObject{
        {"state", stateWord(current)},
        {"bytesDone", done},
        {"bytesTotal", bytesTotal >= 0 ? QJsonValue(bytesTotal) : QJsonValue(QJsonValue::Null)},
        {"filesDone", filesDone},
        {"filesTotal", filesTotal},
        {"bytesFetched", now.receivedBytes - receivedAtStart},
        {"bytesPerSecond", perSecond},
        {"secondsLeft", left},
        {"release", release.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(release)},
    };
}

void ProgressFile::tick()
{
    if (idleNow && idleNow()) {
        setState(State::Idle);
        return;
    }
    takeSample();
    write(false);
}

void ProgressFile::takeSample()
{
    if (!sample)
        return;
    const qint64 ms = clock.elapsed();
    received.append({ms, sample().receivedBytes});
    while (received.size() > 2 && received.first().first < ms - RateWindowMs)
        received.removeFirst();
}

// Written when the state changed, or when anything else did since the last write.
void ProgressFile::write(bool force)
{
    if (path.isEmpty())
        return;
    QJsonObject object = snapshot();
    if (!force && object == lastWritten)
        return;
    lastWritten = object;
    object.insert("updated", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const bool saved = ReplaceFileAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Indented),
                                             SpareFile::None);
    // Once per run of failures, not at every tick of a full disk.
    if (!saved && !writeFailing)
        qDebug().noquote() << "cannot write" << path;
    writeFailing = !saved;
}
