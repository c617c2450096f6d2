#include "downloadcontrol.h"

#include "inifile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace {

// The text at `path`, or why there is none to read. Only a regular file is opened: a FIFO
// planted at the name would block the agent in its open.
bool readControlText(const QString &path, QByteArray &text, QString &why)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        why = "none";
        return false;
    }
    if (!info.isFile()) {
        why = "not a regular file";
        return false;
    }
    if (info.size() > DownloadControl::MaxBytes) {
        why = QString("larger than %1 bytes").arg(DownloadControl::MaxBytes);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = "cannot be read: " + file.errorString();
        return false;
    }
    text = file.read(DownloadControl::MaxBytes + 1);
    if (file.error() != QFileDevice::NoError || text.size() > DownloadControl::MaxBytes) {
        why = "cannot be read: " + file.errorString();
        return false;
    }
    return true;
}

} // namespace

DownloadControl::DownloadControl(QObject *parent)
    : QObject(parent),
      watcher(new QFileSystemWatcher(this)),
      poll(new QTimer(this)),
      soon(new QTimer(this))
{
    poll->setInterval(PollMs);
    connect(poll, &QTimer::timeout, this, &DownloadControl::check);
    // A save is a few events in a row (a new file, a rename): one look after them.
    soon->setSingleShot(true);
    soon->setInterval(20);
    connect(soon, &QTimer::timeout, this, &DownloadControl::check);
    connect(watcher, &QFileSystemWatcher::fileChanged, soon, qOverload<>(&QTimer::start));
    connect(watcher, &QFileSystemWatcher::directoryChanged, soon, qOverload<>(&QTimer::start));
}

void DownloadControl::watch(const QString &directory)
{
    dir = directory;
    path = directory + "/" + FileName;
    check();
}

void DownloadControl::setCycleRunning(bool running)
{
    if (running == cycleRunning)
        return;
    cycleRunning = running;
    if (running)
        poll->start();
    else
        poll->stop();
    rewatch();
}

// The file, when it is there; the directory, for the file to appear in, while no cycle runs.
void DownloadControl::rewatch()
{
    if (path.isEmpty())
        return;
    const bool fileThere = QFileInfo(path).isFile();
    const QStringList files = watcher->files();
    if (fileThere && !files.contains(path))
        watcher->addPath(path);
    else if (!fileThere && files.contains(path))
        watcher->removePath(path);
    const bool watchDir = !cycleRunning;
    const bool dirWatched = watcher->directories().contains(dir);
    if (watchDir && !dirWatched)
        watcher->addPath(dir);
    else if (!watchDir && dirWatched)
        watcher->removePath(dir);
}

DownloadControl::Settings DownloadControl::parse(const QByteArray &text, QString &problem)
{
    problem.clear();
    const IniText::Map keys = IniText::read(text);
    Settings asked;
    const QVariant paused = IniText::value(keys, "download/paused");
    if (paused.isValid()) {
        const QString word = paused.toString().trimmed().toLower();
        if (word == "true") {
            asked.paused = true;
        } else if (word != "false") {
            problem = QString("paused is \"%1\", neither true nor false").arg(paused.toString().left(64));
            return Settings{};
        }
    }
    const QVariant cap = IniText::value(keys, "download/maxBytesPerSecond");
    if (cap.isValid()) {
        bool ok = false;
        const qint64 bytes = cap.toString().trimmed().toLongLong(&ok);
        if (!ok || bytes < 0) {
            problem = QString("maxBytesPerSecond is \"%1\", no whole number of bytes").arg(cap.toString().left(64));
            return Settings{};
        }
        asked.maxBytesPerSecond = bytes;
    }
    return asked;
}

void DownloadControl::check()
{
    if (path.isEmpty())
        return;
    rewatch();
    QByteArray text;
    QString problem;
    const bool readable = readControlText(path, text, problem);
    // Most looks find the file as it was.
    if (readOnce && readable && problem.isEmpty() && lastProblem.isEmpty() && text == lastText)
        return;
    Settings asked;
    if (readable)
        asked = parse(text, problem);
    const bool newProblem = problem != lastProblem;
    const bool meaningChanged = asked != current;
    lastText = readable ? text : QByteArray();
    lastProblem = problem;
    const bool first = !readOnce;
    readOnce = true;
    if (newProblem && !problem.isEmpty() && problem != "none") {
        qDebug().noquote() << FileName << problem + ": downloads are not paused, and config.ini's cap applies";
    } else if (meaningChanged || first) {
        if (problem == "none")
            qDebug().noquote() << FileName << "none: downloads are not paused, and config.ini's cap applies";
        else
            qDebug().noquote() << FileName
                               << QString("asks for: paused=%1, maxBytesPerSecond=%2")
                                      .arg(asked.paused ? "true" : "false")
                                      .arg(asked.maxBytesPerSecond < 0 ? QString("(config.ini's)")
                                                                       : QString::number(asked.maxBytesPerSecond));
    }
    if (!meaningChanged)
        return;
    current = asked;
    emit changed();
}
