#include "cversionmanager.h"
#include "logtext.h"
#include "parentchannel.h"

#include <QCoreApplication>
#include <QString>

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

    qSetMessagePattern("%{time yyyy-MM-ddThh:mm:ss.zzz} %{type} %{file}:%{line} %{function}: %{message}");
    InstallLogEscaping();
    IgnoreBrokenPipe();

    QCoreApplication app(argc, argv);
    CVersionManager manager;
    manager.Start(branch, productId, installDir, profile);
    return app.exec();
}
