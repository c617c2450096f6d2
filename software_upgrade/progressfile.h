#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

class QTimer;

// software_upgrade.progress.json in the install directory: what a client shows of the update
// cycle, "downloading the update, 45 %, about two minutes left". A JSON object:
//
//   state           "idle", "querying", "downloading", "paused" or "finishing"
//   bytesDone       bytes of the cycle's release files now at their own or staged names,
//                   fetched, copied from an installed release or made from a patch
//   bytesTotal      the sum of the policies' sizes; null when a policy gives none
//   filesDone, filesTotal
//   bytesFetched    bytes received from the network this cycle
//   bytesPerSecond  the network rate over the last few seconds
//   secondsLeft     an estimate, or null
//   release         {"softwareId", "version"} of the file in flight, or null
//   updated         UTC, ISO 8601
//
// The file is replaced whole (ReplaceFileAtomically: written beside it, then renamed over it,
// no sync), at every change of state and, while the cycle runs, at most every IntervalMs when
// anything else changed. A cycle's figures stay until the next cycle starts.
class ProgressFile : public QObject
{
    Q_OBJECT
public:
    enum class State { Idle, Querying, Downloading, Paused, Finishing };
    // What the workers hold now: the bytes of the file in flight at its staging name, and
    // every byte they have received from the network since they were made.
    struct Sample
    {
        qint64 inFlightBytes = 0;
        qint64 receivedBytes = 0;
    };

    static constexpr char FileName[] = "software_upgrade.progress.json";
    static constexpr int IntervalMs = 500;
    // The rate is taken over this much of the recent past.
    static constexpr qint64 RateWindowMs = 5000;

    explicit ProgressFile(QObject *parent = nullptr);

    // Where the file goes; nothing is written before this is set.
    void setPath(const QString &path);
    void setSampler(std::function<Sample()> sampler) { sample = std::move(sampler); }
    // True once no cycle and no query is under way: a cycle that gave up shows "idle" at the
    // next sample.
    void setIdleProbe(std::function<bool()> probe) { idleNow = std::move(probe); }

    State state() const { return current; }
    void setState(State state);
    // A new cycle: its counts start from nothing.
    void startCycle();
    // The cycle's files are known. `bytes` -1: some file's size is not.
    void setTotals(int files, qint64 bytes);
    void fileStarted(int softwareId, const QString &version);
    void fileCompleted(qint64 bytes);

signals:
    void stateChanged(ProgressFile::State state);

public:
    // The object as it would be written now (without "updated").
    QJsonObject snapshot();
    static QString stateWord(State state);

private:
    void tick();
    void takeSample();
    void write(bool force);
    qint64 rate();

    QString path;
    std::function<Sample()> sample;
    std::function<bool()> idleNow;
    QTimer *timer = nullptr;
    State current = State::Idle;
    int filesDone = 0;
    int filesTotal = 0;
    qint64 bytesTotal = 0;
    qint64 completedBytes = 0;
    bool fileInFlight = false;
    qint64 receivedAtStart = 0;
    QJsonObject release;
    QElapsedTimer clock;
    // (ms, bytes received) over the last RateWindowMs.
    QList<QPair<qint64, qint64>> received;
    QJsonObject lastWritten;
    bool writeFailing = false;
};
