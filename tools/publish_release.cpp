// Turns a directory of release files into what the agent fetches: the files laid out for
// a static HTTP host, and a policy.json that lists each of them with its MD5 digest.
//
//   publish_release <release-dir> <output-dir>
//
// Paths in the policy are relative, with "/" separators, sorted; digests are lower-case
// hex. A path the agent would refuse is refused here too, before anything is written.

#include "pathrules.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>

namespace {

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

QByteArray md5Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

bool copyFile(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    if (QFile::exists(to) && !QFile::remove(to))
        return false;
    return QFile::copy(from, to);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        err() << "usage: publish_release <release-dir> <output-dir>\n";
        return 2;
    }
    const QDir source(args.at(1));
    const QDir output(args.at(2));
    if (!source.exists()) {
        err() << "no such directory: " << args.at(1) << "\n";
        return 2;
    }

    QStringList paths;
    QDirIterator it(source.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(source.relativeFilePath(it.next()));
    paths.sort();

    for (const QString &path : paths) {
        if (path == "policy.json" || !IsSafeRelativePath(path)) {
            err() << "refusing path the agent would reject: " << path << "\n";
            return 1;
        }
    }

    QJsonArray files;
    for (const QString &path : paths) {
        const QByteArray digest = md5Of(source.filePath(path));
        if (digest.isEmpty() || !copyFile(source.filePath(path), output.filePath(path))) {
            err() << "cannot read or copy " << path << "\n";
            return 1;
        }
        files.append(QJsonObject{{"path", path}, {"md5", QString::fromLatin1(digest)}});
    }

    QDir().mkpath(output.absolutePath());
    QSaveFile policy(output.filePath("policy.json"));
    if (!policy.open(QIODevice::WriteOnly)
        || policy.write(QJsonDocument(QJsonObject{{"files", files}, {"actions", QJsonArray()}}).toJson())
               < 0
        || !policy.commit()) {
        err() << "cannot write " << output.filePath("policy.json") << "\n";
        return 1;
    }
    err() << "published " << paths.size() << " files to " << output.absolutePath() << "\n";
    return 0;
}
