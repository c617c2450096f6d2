/*
 * Runs the agent as a child process and shows its transfer on standard output. A timer and each
 * status word lead to showProgress, which reads the progress file afresh and prints only a line
 * that differs from the last one. Wishes go the other way through an ini file, written before the
 * agent is launched and again at each pause or resume. The q key, the agent's own end and, if
 * asked for, its first status word lead to finish, which stops the timer, restores the terminal,
 * kills an agent still running and leaves the event loop.
 */
#include "client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

#if defined(Q_OS_UNIX)
#include <termios.h>
#include <unistd.h>
#endif

namespace {

const char ProgressFileName[] = "software_upgrade.progress.json";
const char ControlFileName[] = "software_upgrade.control.ini";

// One stream for the whole file, so that all text passes through one buffer and keeps its order.
// It may not show until flush() is called.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

#if defined(Q_OS_UNIX)
// The settings found before the change; they mean something only while terminalChanged is true.
termios savedTerminal;
bool terminalChanged = false;
#endif

// On a terminal a key acts at once, without Enter.
void keysWithoutEnter(bool on)
{
#if defined(Q_OS_UNIX)
    if (on && !terminalChanged && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        termios raw = savedTerminal;
        // Without ICANON a read returns at each key, and without ECHO the typed key does not land
        // in the progress bar. The other flags stay as found, so Ctrl+C still works where it did.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // Set only when the change took effect, so a later restore never applies settings that
        // were not saved.
        terminalChanged = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    } else if (!on && terminalChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        terminalChanged = false;
    }
#else
    Q_UNUSED(on);
#endif
}

// Binary units: 1572864 bytes give "1.5 MiB".
QString megabytes(double bytes)
{
    return QString::number(bytes / 1048576.0, 'f', 1) + " MiB";
}

} // namespace

Client::Client(const Options &opts, QObject *parent) : QObject(parent), options(opts), poll(new QTimer(this))
{
    poll->setInterval(250);
    connect(poll, &QTimer::timeout, this, &Client::showProgress);
    connect(&agent, &QProcess::readyReadStandardOutput, this, &Client::readAgentOutput);
    // An agent that ends by itself ends the client with 1, whatever its own exit code was.
    connect(&agent, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, [this](int code) {
        out() << "\nthe agent ended (exit code " << code << ")\n";
        finish(1);
    });

#if defined(Q_OS_UNIX)
    onTerminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
#endif
    // Keys are read where there is a terminal to type them on; without one (a script, CI)
    // the client runs on by itself.
    if (onTerminal && keyboard.open(stdin, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        keysWithoutEnter(true);
        keys = new QSocketNotifier(keyboard.handle(), QSocketNotifier::Read, this);
        connect(keys, &QSocketNotifier::activated, this, &Client::readKey);
    }
}

// Covers an end that did not pass through finish(); after finish() both steps find nothing left to
// do.
Client::~Client()
{
    keysWithoutEnter(false);
    if (agent.state() != QProcess::NotRunning) {
        // Disconnected before the kill: waitForFinished() can emit finished, and its handler would
        // then run on a client being destroyed.
        agent.disconnect(this);
        agent.kill();
        agent.waitForFinished(5000);
    }
}

void Client::start()
{
    // The client's own wishes for the transfer, before the agent starts.
    writeControl();
    // The log is sent elsewhere because nothing here reads standard error, and QProcess would hold
    // it in memory.
    if (options.agentLog.isEmpty())
        agent.setStandardErrorFile(QProcess::nullDevice());
    else
        agent.setStandardErrorFile(options.agentLog, QIODevice::Append);
    agent.start(options.agent, options.arguments);
    out() << "agent started" << (keys ? "; p pauses and resumes, q quits" : "") << "\n";
    out().flush();
    poll->start();
}

void Client::readAgentOutput()
{
    // One read may complete several words or none; the unfinished part stays in `words` for the
    // next read.
    for (const QString &word : words.feed(agent.readAllStandardOutput())) {
        // Drawn again first, as the bar may be up to one timer interval old when the word arrives.
        showProgress();
        out() << "\nthe agent says: " << word << "\n";
        for (const QString &release : installedReleases(options.installDir))
            out() << "  installed: " << release << "\n";
        out().flush();
        if (options.quitAfterWord)
            finish(0);
    }
}

// The progress file is replaced whole by a rename, so every read sees one whole version of it.
void Client::showProgress()
{
    QFile file(options.installDir + "/" + ProgressFileName);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Text that does not parse gives an empty object, and the line on screen stays.
    const QJsonObject progress = QJsonDocument::fromJson(file.readAll()).object();
    if (progress.isEmpty())
        return;
    const QString state = progress.value("state").toString();
    const double done = progress.value("bytesDone").toDouble();
    const QJsonValue total = progress.value("bytesTotal");
    // Padded on the right to 11 columns, the length of "downloading", so the bar does not shift
    // when the state changes.
    QString line = QString("%1 ").arg(state, -11);
    // Without a positive total there is no share to work out, and only the bytes done are shown.
    if (total.isDouble() && total.toDouble() > 0) {
        const int percent = int(100.0 * done / total.toDouble());
        const int width = 30;
        // 50 of 200 bytes are 25 percent, and 30 * 25 / 100 fills 7 places. The bound keeps the
        // dots from going negative when more bytes are done than the total says.
        const int filled = width * qBound(0, percent, 100) / 100;
        line += QString("[%1%2] %3 % of %4")
                    .arg(QString(filled, '#'), QString(width - filled, '.'))
                    .arg(percent, 3)
                    .arg(megabytes(total.toDouble()));
        // The share stays reached on later polls, so without pausedOnce the transfer would pause
        // again after each resume.
        if (options.pauseAtPercent >= 0 && !pausedOnce && percent >= options.pauseAtPercent && state == "downloading") {
            pausedOnce = true;
            setPaused(true);
            QTimer::singleShot(options.pauseForSeconds * 1000, this, [this] { setPaused(false); });
        }
    } else {
        line += megabytes(done);
    }
    line += QString(", files %1/%2").arg(progress.value("filesDone").toInt()).arg(progress.value("filesTotal").toInt());
    if (state == "downloading") {
        line += QString(", %1/s").arg(megabytes(progress.value("bytesPerSecond").toDouble()));
        if (progress.value("secondsLeft").isDouble())
            line += QString(", about %1 s left").arg(progress.value("secondsLeft").toInt());
    }
    if (line == lastLine)
        return;
    lastLine = line;
    // On a terminal the bar is redrawn in place; elsewhere each change is a line of its own.
    if (onTerminal)
        out() << "\r" << line.leftJustified(100);
    else
        out() << line << "\n";
    out().flush();
}

void Client::readKey()
{
    char key = 0;
    if (keyboard.read(&key, 1) != 1) {
        // At the end of the input the notifier would go on firing with nothing to read.
        keys->setEnabled(false);
        return;
    }
    if (key == 'p')
        setPaused(!paused);
    else if (key == 'q')
        finish(0);
}

void Client::setPaused(bool on)
{
    paused = on;
    writeControl();
    out() << (onTerminal ? "\n" : "") << (on ? "pausing the transfer" : "resuming the transfer") << "\n";
    out().flush();
}

// The control file is the client's: written with a default QSettings, which saves it whole.
void Client::writeControl()
{
    QSettings control(options.installDir + "/" + ControlFileName, QSettings::IniFormat);
    control.setValue("download/paused", paused);
    // A negative cap leaves the key as the file has it; 0 is written like other values.
    if (options.cap >= 0)
        control.setValue("download/maxBytesPerSecond", options.cap);
    control.sync();
}

void Client::finish(int code)
{
    poll->stop();
    keysWithoutEnter(false);
    if (agent.state() != QProcess::NotRunning) {
        agent.disconnect(this);
        agent.kill();
        agent.waitForFinished(5000);
    }
    // Takes effect once control is back in the event loop, so the caller's remaining statements
    // still run.
    QCoreApplication::exit(code);
}

QStringList Client::installedReleases(const QString &installDir)
{
    // The agent writes the text a default Qt 5 QSettings reads.
    const QSettings settings(installDir + "/versionConfig.ini", QSettings::IniFormat);
    // The ini value is itself JSON text. A record with softwareId 3 and version "1.2" becomes "3
    // 1.2"; a missing file gives an empty list.
    const QJsonObject installed = QJsonDocument::fromJson(settings.value("versionManager/version").toString().toUtf8())
                                      .object();
    QStringList releases;
    for (const QJsonValue &record : installed.value("versions").toArray()) {
        releases << QString("%1 %2")
                        .arg(record.toObject().value("softwareId").toInt())
                        .arg(record.toObject().value("version").toString());
    }
    return releases;
}
