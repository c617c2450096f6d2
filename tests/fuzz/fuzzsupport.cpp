/*
 * Sets up the process for the fuzz targets and gives them failure reporting, scratch files, tree
 * snapshots and path checks. A libFuzzer binary calls startFuzzerProcess once before its inputs,
 * which creates the application object and then silences and confines the process. A broken check
 * ends in fail, which either aborts or appends to a list, depending on a flag that is off until
 * setCollectFailures turns it on. takeFailures hands that list over and leaves it empty for the
 * next input.
 */
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <list>

#include <fcntl.h>
#include <unistd.h>

namespace Fuzz {

namespace {

bool collecting = false;
QStringList failures;

void dropDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void startFuzzerProcess(const char *program)
{
    // Qt keeps references to both for the life of the application object.
    static int argc = 1;
    static char *argv[] = {const_cast<char *>(program), nullptr};
    new QCoreApplication(argc, argv);

    // Only standard output is redirected; standard error stays open because fail and dropDebug
    // write there.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    quietLog();
    confineNetwork();
}

void fail(const char *file, int line, const QString &what)
{
    const QString message = QString("%1:%2: %3").arg(QString::fromLocal8Bit(file)).arg(line).arg(what);
    // When collecting, control returns to the failed check, so one input can add several messages.
    if (collecting) {
        failures << message;
        return;
    }
    std::fprintf(stderr, "FUZZ CHECK FAILED %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    std::abort();
}

void setCollectFailures(bool collect) { collecting = collect; }

QStringList takeFailures()
{
    QStringList taken;
    taken.swap(failures);
    return taken;
}

void confineNetwork()
{
    // Port 9 (discard) is closed here; the proxy also catches hosts given by name, which
    // would otherwise be resolved first.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 9));
}

void quietLog()
{
    // An unset or non-numeric variable reads as 0, so quiet is the default.
    if (qEnvironmentVariableIntValue("FUZZ_VERBOSE") == 0)
        qInstallMessageHandler(dropDebug);
}

QString scratchDirectory(const QString &name)
{
    // A list never moves its elements, which QTemporaryDir needs as it cannot be copied. Being
    // static, they are destroyed, and the directories removed, at a normal exit; abort skips that.
    static std::list<QTemporaryDir> directories;
    directories.emplace_back(QDir::tempPath() + "/" + name + "-XXXXXX");
    return directories.back().path();
}

QMap<QString, QString> snapshotTree(const QString &dir)
{
    QMap<QString, QString> tree;
    const QDir root(dir);
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = root.relativeFilePath(info.filePath());
        // Tested before isDir, which follows links and would report a link to a directory as a
        // plain directory.
        if (info.isSymLink()) {
            tree.insert(name, "-> " + info.symLinkTarget());
        } else if (info.isDir()) {
            tree.insert(name, "<dir>");
        } else {
            // Hex keeps every byte distinct, so two snapshots compare equal only if the contents
            // do.
            QFile file(info.filePath());
            tree.insert(name, file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toHex())
                                                             : QString("<unreadable>"));
        }
    }
    return tree;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QString osView(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // For "a/b", NUL, "c" the result is "a/b"; without a NUL the path is returned as it came, with
    // no round trip through the native encoding.
    const int end = native.indexOf('\0');
    return end < 0 ? path : QFile::decodeName(native.left(end));
}

void touch(const QJsonValue &value, int depth)
{
    // Volatile, so the compiler must keep the additions and the branches leading to them.
    static volatile int sink = 0;
    if (depth > 8)
        return;
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        sink = sink + object.size();
        for (auto it = object.begin(); it != object.end(); ++it)
            touch(it.value(), depth + 1);
        break;
    }
    case QJsonValue::Array:
        for (const QJsonValue &element : value.toArray())
            touch(element, depth + 1);
        break;
    case QJsonValue::String:
        sink = sink + (value.toString().isEmpty() ? 1 : 2);
        break;
    case QJsonValue::Double:
        // toInt gives 0 for a number that is not whole, so 1.5 compares unequal and adds 4, while
        // 2 adds 3.
        sink = sink + (value.toDouble() == value.toInt() ? 3 : 4);
        break;
    case QJsonValue::Bool:
        sink = sink + (value.toBool() ? 5 : 6);
        break;
    default:
        sink = sink + 7;
        break;
    }
}

QString quoted(const QString &text)
{
    // A JSON document holds an array or object at the top, so the text is wrapped in an array and
    // the two brackets are cut off again.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

bool isStrictlyInside(const QString &path, const QString &dir)
{
    const QString cleanDir = QDir::cleanPath(dir);
    const QString cleanPath = QDir::cleanPath(path);
    // The closing slash stops "/a/bc" from passing as inside "/a/b"; the root already ends in one.
    // Cleaning resolves ".." in the text alone, so links on disk are not considered.
    const QString prefix = cleanDir.endsWith('/') ? cleanDir : cleanDir + "/";
    return cleanPath.startsWith(prefix) && cleanPath.size() > prefix.size();
}

} // namespace Fuzz
