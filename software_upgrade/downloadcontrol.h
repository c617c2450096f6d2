#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QFileSystemWatcher;
class QTimer;

// software_upgrade.control.ini in the install directory: the client's say over the transfer.
// A Qt 5 default-format INI file that the client writes and the agent only reads:
//
//   [download]
//   paused=true|false          while true, no file byte is requested or read
//   maxBytesPerSecond=N        replaces config.ini's cap while present; 0 means none
//
// A missing or unreadable file, or a value that is not one of these, means not paused and no
// override. A change is noticed through a watch on the file (and on the install directory
// while no cycle runs: during one the agent's own saves there would wake it all the time),
// through a look every PollMs while a cycle runs, and whenever check() is called. Each change
// of what the file means is logged once, and so is each new problem with it.
class DownloadControl : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        bool paused = false;
        qint64 maxBytesPerSecond = -1; // -1: no override
        bool operator==(const Settings &other) const
        {
            return paused == other.paused && maxBytesPerSecond == other.maxBytesPerSecond;
        }
        bool operator!=(const Settings &other) const { return !(*this == other); }
    };

    static constexpr char FileName[] = "software_upgrade.control.ini";
    static constexpr int PollMs = 500;
    // A control file is a few lines; anything longer is no control file.
    static constexpr qint64 MaxBytes = 64 * 1024;

    explicit DownloadControl(QObject *parent = nullptr);

    // Starts watching the file in `dir` and reads it at once.
    void watch(const QString &dir);
    // While a cycle runs the file is looked at every PollMs and the directory is not watched.
    void setCycleRunning(bool running);
    // Reads the file again; emits changed() when what it means changed.
    void check();
    const Settings &settings() const { return current; }

    // What `text` asks for; `problem` says what is wrong with it, empty when nothing is.
    static Settings parse(const QByteArray &text, QString &problem);

signals:
    void changed();

private:
    void rewatch();

    QString dir;
    QString path;
    QFileSystemWatcher *watcher = nullptr;
    QTimer *poll = nullptr;
    QTimer *soon = nullptr;
    bool cycleRunning = false;
    bool readOnce = false;
    QByteArray lastText;
    QString lastProblem;
    Settings current;
};
