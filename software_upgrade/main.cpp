#include "cversionmanager.h"
#include "logtext.h"
#include "parentchannel.h"
#include "platform.h"

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

int main(int argc, char *argv[])
{
    if (argc < 4)
        return -1;
    const QString branch = QString::fromUtf8(argv[1]);
    const int productId = QString::fromUtf8(argv[2]).toInt(nullptr, 10);
    const QString installDir = QString::fromUtf8(argv[3]);
    // With three arguments this reads the terminating null entry: an empty profile.
    QString profile = QString::fromUtf8(argv[4]);
    if (profile.isEmpty())
        profile = "prod";

#if defined(Q_OS_LINUX) && !PORTABLE_BUILD()
    // Each local time taken (the time of every log line, file times in the settings class)
    // makes the C library look at /etc/localtime again while TZ is unset: a stat each time,
    // 18 for every small file downloaded. Named once, the zone is read once; a change of the
    // system's zone is then seen at the next start.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
#endif
    qSetMessagePattern("%{time yyyy-MM-ddThh:mm:ss.zzz} %{type} %{file}:%{line} %{function}: %{message}");
    InstallLogEscaping();
    IgnoreBrokenPipe();

    QCoreApplication app(argc, argv);
    CVersionManager manager;
    manager.Start(branch, productId, installDir, profile);
    return app.exec();
}
