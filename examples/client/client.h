#pragma once

#include "statuswords.h"

#include <QFile>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class QSocketNotifier;
class QTimer;

// A client as a desktop application would be one: it starts the agent, shows what its
// progress file says, pauses and resumes the transfer through the control file, and learns
// what is installed from versionConfig.ini.
class Client : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString agent;
        QStringList arguments; // branch, product id, install directory, profile
        QString installDir;
        QString agentLog;           // where the agent's own log goes; empty: nowhere
        qint64 cap = -1;            // the client's cap on the transfer; -1: the agent's own
        bool quitAfterWord = false; // end with the agent's first status word
        int pauseAtPercent = -1;    // pause by itself at this share of the bytes ...
        int pauseForSeconds = 0;    // ... and resume this much later
    };

    explicit Client(const Options &options, QObject *parent = nullptr);
    ~Client() override;

    void start();

    // The installed releases as versionConfig.ini records them, one "softwareId version" each.
    static QStringList installedReleases(const QString &installDir);

private:
    void readAgentOutput();
    void showProgress();
    void readKey();
    void setPaused(bool paused);
    void writeControl();
    void finish(int code);

    Options options;
    QProcess agent;
    StatusWords words;
    QTimer *poll = nullptr;
    QFile keyboard;
    QSocketNotifier *keys = nullptr;
    bool paused = false;
    bool pausedOnce = false;
    bool onTerminal = false;
    QString lastLine;
};
