#pragma once

// The JSON the version service, the policies and the agent's own version file hold, built
// the same way in every test, and the agent's stored state read back.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace Releases {

// The callback and service addresses of a reply that nothing is meant to reach.
inline const QString NowhereService = "http://127.0.0.1/svc";
inline const QString NowhereCallback = "http://127.0.0.1/cb";

// A release as the version service offers it. Ids and versions are values, so a test can
// offer them with the wrong type.
QJsonObject offer(const QJsonValue &softwareId, const QJsonValue &version, const QString &type = QString(),
                  const QString &policyUrl = QString(), int id = 100);

// A version service answer for product 7 offering `softwares`.
QByteArray replyText(const QJsonArray &softwares, const QString &url = NowhereService,
                     const QString &callbackUrl = NowhereCallback);

// A policy's file list; a file without an entry in `md5` has an empty digest.
QJsonArray fileList(const QStringList &paths, const QHash<QString, QByteArray> &md5 = {});
// A policy listing `paths` (without digests) and the actions to run.
QByteArray policyText(const QStringList &paths, const QJsonArray &actions = QJsonArray());

// An installed-version record, and the stored object that holds such records.
QJsonObject record(int softwareId, const QString &version, const QString &type = QString(),
                   const QString &tag = "tag");
QJsonObject installedOf(const QJsonArray &versions, const QJsonArray &current = QJsonArray());
// "id/version" of each record, in stored order.
QStringList recordKeys(const QJsonObject &installed);

// A value of any settings file the agent writes.
QVariant iniValue(const QString &file, const QString &key);

// A value of the agent's version file, and its update status word: of the agent in this
// process, or of the one working in `install` (run as a child process).
QVariant setting(const QString &key, const QString &install = QString());
QString status(const QString &install = QString());

// The installation reports still owed, by release id, as the version file holds them.
QList<int> owedReports(const QString &install = QString());
// Reports owed by earlier runs, for product 7.
void owe(const QList<int> &releaseVersionIds);
// The body of an installation report, byte for byte as the agent sends it.
QByteArray reportBody(int releaseVersionId, int productId = 7);

} // namespace Releases
