#pragma once

#include "releasesigning.h"
#include "serviceanswer.h"

#include <QString>
#include <QStringList>

#include <optional>

class QTextStream;

// What publish_release is asked to do, its options checked for sense.
struct PublishRequest
{
    QString releaseDir;  // empty: only the offer is made
    QString outputDir;
    std::optional<int> softwareId;
    QString version;
    ReleaseSigner signer;
    bool md5Only = false;
    bool includeHidden = false;
    QStringList previousDirs;
    QString answerPath;  // empty: no offer
    ServiceAddresses addresses;
    ServiceOffer offer;
};

// Publishes the release and makes the offer that `request` asks for, and says on `err` what
// was done. Everything is judged before anything is written: the release directory, the
// earlier releases, the output directory and the service's answer, and every reason to
// refuse is said in one run. A refusal writes nothing. Returns the exit code: 0 when done,
// 1 when refused or failed, 2 when there is no release directory.
int PublishRelease(const PublishRequest &request, QTextStream &err);
