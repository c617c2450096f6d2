// The cost of one small file, split into the parts the agent's work on it is made of, each
// measured on its own over the files of one published release:
//   saves    the two resume-record saves a file needs (its start and its end)
//   reads    the resume record's state, which the queue reads before it starts a file
//   http     Qt's exchange for the file: request, headers, body, with the agent's settings
//   files    creating the target and writing its bytes
//   hashing  the file's digest
//
//   bench_filecost <policy.json> <base-url> <work-dir>
//
// Prints milliseconds per file for each part and their sum, to set beside the agent's own
// time per file from bench.sh.

#include "configmanager.h"
#include "download/downloadhttp.h"
#include "download/filedigests.h"
#include "installlayout.h"
#include "requestdefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextStream>

#include <functional>

namespace {

// Milliseconds per item of `count` for one run of `work`.
double perItem(int count, const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6 / count;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    if (args.size() != 4) {
        QTextStream(stderr) << "usage: bench_filecost <policy.json> <base-url> <work-dir>\n";
        return 2;
    }
    QFile policyFile(args.at(1));
    if (!policyFile.open(QIODevice::ReadOnly)) {
        QTextStream(stderr) << "cannot read " << args.at(1) << "\n";
        return 1;
    }
    QStringList paths;
    for (const QJsonValue &file : QJsonDocument::fromJson(policyFile.readAll()).object().value("files").toArray())
        paths << file.toObject().value("path").toString();
    const QString base = args.at(2);
    const QString work = args.at(3);
    QDir().mkpath(work + "/release");
    BuildConfigPaths(InstallLayout(work));
    const int n = paths.size();

    QList<QByteArray> bodies;
    const double http = perItem(n, [&] {
        QNetworkAccessManager manager;
        QEventLoop loop;
        for (const QString &path : paths) {
            QNetworkRequest request(QUrl(base + path));
            request.setRawHeader("Range", "bytes=0-");
            ApplyRequestDefaults(request);
            QNetworkReply *reply = manager.get(request);
            reply->setReadBufferSize(downloadhttp::ReadBufferSize);
            QByteArray body;
            QObject::connect(reply, &QNetworkReply::readyRead, [&] { body += reply->readAll(); });
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            body += reply->readAll();
            bodies << body;
            reply->deleteLater();
        }
    });
    const double saves = perItem(n, [&] {
        for (int i = 0; i < n; ++i) {
            ConfigManager::SetDownRecord("1.0", paths.at(i), "progressing", 0, 1);
            ConfigManager::SetDownResult(quint64(bodies.at(i).size()), "success");
        }
    });
    // What the queue reads of the record before each file.
    const double reads = perItem(n, [&] {
        for (int i = 0; i < n; ++i)
            ConfigManager::GetDownRecord();
    });
    const double files = perItem(n, [&] {
        for (int i = 0; i < n; ++i) {
            QFile target(work + "/release/" + paths.at(i));
            target.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
            target.write(bodies.at(i));
            target.flush();
        }
    });
    const double hashing = perItem(n, [&] {
        for (const QByteArray &body : bodies) {
            FileDigests digests;
            digests.add(body);
            digests.md5Hex();
        }
    });
    out << QString("%1 files, ms per file: saves %2, record reads %3, http %4, files %5, hashing %6, sum %7\n")
               .arg(n)
               .arg(saves, 0, 'f', 3)
               .arg(reads, 0, 'f', 3)
               .arg(http, 0, 'f', 3)
               .arg(files, 0, 'f', 3)
               .arg(hashing, 0, 'f', 3)
               .arg(saves + reads + http + files + hashing, 0, 'f', 3);
    return 0;
}
