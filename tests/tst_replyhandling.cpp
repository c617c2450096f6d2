// What a version-service reply does to the installed records, the disk and the pending
// release list. Every case runs against a throw-away install directory that has a
// sentinel tree beside it, so a path that escapes the install directory shows up.

#include "configmanager.h"
#include "cversionmanager.h"
#include "fakehttpserver.h"
#include "linkswapper.h"
#include "logcapture.h"
#include "managerfixture.h"
#include "platform.h"
#include "releasebuilder.h"
#include "stdoutcapture.h"
#include "testenv.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace Releases;

namespace {


QStringList entryKeys(const QJsonArray &entries)
{
    QStringList keys;
    for (const QJsonValue &value : entries) {
        const QJsonObject e = value.toObject();
        keys << QString("%1/%2").arg(e.value("softwareId").toInt()).arg(e.value("version").toString());
    }
    return keys;
}

} // namespace

class tst_replyhandling : public ManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstRun_data();
    void firstRun();
    void settles_data();
    void settles();
    void incompleteReplyChangesNothing_data();
    void incompleteReplyChangesNothing();
    void everythingInstalled_data();
    void everythingInstalled();
    void hostileOfferedVersionIsDropped_data();
    void hostileOfferedVersionIsDropped();
    void hostileRecordIsObsoleteWithoutDeletion_data();
    void hostileRecordIsObsoleteWithoutDeletion();
    void replyDuringCycleIsIgnored_data();
    void replyDuringCycleIsIgnored();
    void replyWithdrawingCycleAbandonsIt_data();
    void replyWithdrawingCycleAbandonsIt();
    void removalsStayInside_data();
    void removalsStayInside();
    void stagingOfReleasesNoLongerAskedForGoes_data();
    void stagingOfReleasesNoLongerAskedForGoes();
    void listedRemovalsNeverLeadOutside();
    void owedReportsResent_data();
    void owedReportsResent();
    void resendStartsNothingElse();
    void repeatedOfferListedOnce_data();
    void repeatedOfferListedOnce();
    void httpsIsNeverReplacedByHttp_data();
    void httpsIsNeverReplacedByHttp();
    void replyLogIsBounded();

private:
    QStringList installedFiles() const;
    void hostileVersions();
};

void tst_replyhandling::init()
{
    setUpManager();
}

void tst_replyhandling::cleanup()
{
    tearDownManager();
}

// Release files below the install directory, without the agent's own files.
QStringList tst_replyhandling::installedFiles() const
{
    QStringList files = TestEnv::listTree(install);
    files.removeAll("versionConfig.ini");
    files.removeAll("breakconfig.ini");
    files.removeAll("policy.json");
    // A fetch in progress is no installed file.
    files.erase(std::remove_if(files.begin(), files.end(), [](const QString &file) { return file.contains("software_upgrade.staging/"); }),
                files.end());
    return files;
}

void tst_replyhandling::firstRun_data()
{
    QTest::addColumn<QJsonObject>("installed");
    QTest::newRow("nothing stored") << QJsonObject();
    QTest::newRow("empty versions") << installedOf(QJsonArray(), QJsonArray{QJsonObject{{"softwareId", 1}, {"version", "1.0"}}});
}

void tst_replyhandling::firstRun()
{
    QFETCH(QJsonObject, installed);
    seedInstalled(installed);
    server->setRoute("/p/1/policy.json", FakeHttpServer::Behaviour{}.holdBack());

    const QString policy1 = server->url("/p/1/policy.json").toString();
    QJsonObject odd = offer("5", "3.0", "force", "http://127.0.0.1/p/3/policy.json");
    odd.insert("id", "9");
    odd.insert("softwareTag", 4);
    probe->handleReply(replyText({offer(1, "1.0", "", policy1), offer(2, "2.0", "force", "http://127.0.0.1/p/2/policy.json"), odd}));

    QCOMPARE(setting("versionManager/force").toBool(), true);
    QCOMPARE(ConfigManager::GetNeedforceVersion(), (QJsonObject{{"isAll", true}}));
    QCOMPARE(setting("UpdateStatus/status").toString(), QString("Updating"));
    const QJsonArray expected{
        QJsonObject{{"url", policy1}, {"version", "1.0"}, {"versionType", ""}, {"productId", 7},
                    {"id", 100}, {"softwareId", 1}, {"softwareTag", "tag"}},
        QJsonObject{{"url", "http://127.0.0.1/p/2/policy.json"}, {"version", "2.0"}, {"versionType", "force"},
                    {"productId", 7}, {"id", 100}, {"softwareId", 2}, {"softwareTag", "tag"}},
        // Reading rules: ids given as text read as 0, a numeric tag reads as empty text.
        QJsonObject{{"url", "http://127.0.0.1/p/3/policy.json"}, {"version", "3.0"}, {"versionType", "force"},
                    {"productId", 7}, {"id", 0}, {"softwareId", 0}, {"softwareTag", ""}},
    };
    QCOMPARE(probe->pending(), expected);
    QTRY_COMPARE(server->requestsFor("/p/1/policy.json").size(), 1);
    QCOMPARE(server->requests().size(), 1);
}

void tst_replyhandling::settles_data()
{
    QTest::addColumn<QJsonObject>("installed");
    QTest::addColumn<QJsonObject>("forceRecord");
    QTest::addColumn<QJsonArray>("softwares");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QJsonObject>("expectedForceRecord");
    QTest::addColumn<QStringList>("pending");
    QTest::addColumn<QStringList>("files");

    const QJsonObject replaceable = installedOf({record(12, "1.0", "force"), record(12, "0.9"), record(13, "2.0")});
    // 12/0.9 is still offered: only the replacement's removal of every record of the
    // item makes it pending again.
    const QJsonArray replacing{offer(12, "2.0", "force"), offer(12, "0.9"), offer(13, "2.0")};
    const QJsonObject forced12{{"softwareId", QJsonArray{12}}};
    // The item's records and tree stay until a successor is recorded; what is fetched is
    // decided as if they had gone.
    const QStringList replaceableRecords{"12/1.0", "12/0.9", "13/2.0"};
    const QStringList replaceableFiles{"12/0.9/f.txt", "12/1.0/f.txt", "13/2.0/f.txt"};
    QTest::newRow("forced replacement wipes the item")
        << replaceable << QJsonObject() << replacing << replaceableRecords << true << forced12
        << QStringList{"12/2.0", "12/0.9"} << replaceableFiles;
    QTest::newRow("forced replacement drops isAll")
        << replaceable << QJsonObject{{"isAll", true}} << replacing << replaceableRecords << true << forced12
        << QStringList{"12/2.0", "12/0.9"} << replaceableFiles;
    QTest::newRow("forced ids are merged, other keys dropped")
        << replaceable << QJsonObject{{"softwareId", QJsonArray{5, 12}}, {"note", "x"}} << replacing
        << replaceableRecords << true << QJsonObject{{"softwareId", QJsonArray{5, 12}}}
        << QStringList{"12/2.0", "12/0.9"} << replaceableFiles;
    // The records left once 12's are settled are empty, so the next forced offer finds
    // nothing installed, though 12/1.0 is still kept.
    QTest::newRow("forced replacement empties the records")
        << installedOf({record(12, "1.0", "force")}) << QJsonObject()
        << QJsonArray{offer(12, "2.0", "force"), offer(13, "1.0", "force")} << QStringList{"12/1.0"} << true
        << QJsonObject{{"isAll", true}} << QStringList{"12/2.0", "13/1.0"} << QStringList{"12/1.0/f.txt"};
    QTest::newRow("forced release already installed")
        << installedOf({record(12, "1.0", "force")}) << QJsonObject() << QJsonArray{offer(12, "1.0", "force")}
        << QStringList{"12/1.0"} << false << QJsonObject() << QStringList() << QStringList{"12/1.0/f.txt"};
    QTest::newRow("forced offer over an ordinary install")
        << installedOf({record(12, "1.0")}) << QJsonObject() << QJsonArray{offer(12, "1.0", "force")}
        << QStringList{"12/1.0"} << true << forced12 << QStringList() << QStringList{"12/1.0/f.txt"};

    const QJsonArray keep13{offer(13, "1.0")};
    QTest::newRow("obsolete release")
        << installedOf({record(12, "1.0"), record(13, "1.0")}) << QJsonObject() << keep13 << QStringList{"13/1.0"}
        << false << QJsonObject() << QStringList() << QStringList{"13/1.0/f.txt"};
    const QJsonArray current12{QJsonObject{{"softwareId", 12}, {"version", "1.0"}}};
    QTest::newRow("obsolete release in use")
        << installedOf({record(12, "1.0"), record(13, "1.0")}, current12) << QJsonObject() << keep13
        << QStringList{"13/1.0"} << true << forced12 << QStringList() << QStringList{"13/1.0/f.txt"};
    QTest::newRow("obsolete release in use, everything forced")
        << installedOf({record(12, "1.0"), record(13, "1.0")}, current12) << QJsonObject{{"isAll", true}} << keep13
        << QStringList{"13/1.0"} << true << QJsonObject{{"isAll", true}} << QStringList()
        << QStringList{"13/1.0/f.txt"};
    const QJsonArray current13{QJsonObject{{"softwareId", 13}, {"version", "1.0"}}};
    QTest::newRow("obsolete release, another item in use with its version")
        << installedOf({record(12, "1.0"), record(13, "1.0")}, current13) << QJsonObject() << keep13
        << QStringList{"13/1.0"} << false << QJsonObject() << QStringList() << QStringList{"13/1.0/f.txt"};
    QTest::newRow("two obsolete records in a row")
        << installedOf({record(12, "1.0"), record(12, "1.1"), record(13, "1.0")}) << QJsonObject() << keep13
        << QStringList{"13/1.0"} << false << QJsonObject() << QStringList() << QStringList{"13/1.0/f.txt"};
    QTest::newRow("versions are text")
        << installedOf({record(12, "1.1")}) << QJsonObject() << QJsonArray{offer(12, "1.10")} << QStringList{"12/1.1"}
        << false << QJsonObject() << QStringList{"12/1.10"} << QStringList{"12/1.1/f.txt"};
    QTest::newRow("text softwareId reads as 0")
        << installedOf({record(0, "1.0"), record(7, "1.0")}) << QJsonObject() << QJsonArray{offer("7", "1.0")}
        << QStringList{"0/1.0"} << false << QJsonObject() << QStringList() << QStringList{"0/1.0/f.txt"};
}

void tst_replyhandling::settles()
{
    QFETCH(QJsonObject, installed);
    QFETCH(QJsonObject, forceRecord);
    QFETCH(QJsonArray, softwares);
    QFETCH(QStringList, records);
    QFETCH(bool, force);
    QFETCH(QJsonObject, expectedForceRecord);
    QFETCH(QStringList, pending);
    QFETCH(QStringList, files);

    seedInstalled(installed);
    if (!forceRecord.isEmpty())
        ConfigManager::SetNeedforceVersion(forceRecord);

    StdoutCapture capture;
    probe->handleReply(replyText(softwares));
    // With nothing to fetch, a set force flag is passed on to the parent.
    QCOMPARE(capture.take(), QByteArray(force && pending.isEmpty() ? "force" : ""));

    const QJsonObject after = ConfigManager::GetsoftwareVersion();
    QCOMPARE(recordKeys(after), records);
    // The array maintained outside the agent is written back as found.
    QCOMPARE(after.value("currentversions"), installed.value("currentversions"));
    QCOMPARE(setting("versionManager/force").toBool(), force);
    QCOMPARE(ConfigManager::GetNeedforceVersion(), expectedForceRecord);
    QCOMPARE(entryKeys(probe->pending()), pending);
    QCOMPARE(installedFiles(), files);
    QCOMPARE(TestEnv::listTree(outside), QStringList{"keep.txt"});
}

void tst_replyhandling::incompleteReplyChangesNothing_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("addressesStored");

    const QJsonArray softwares{offer(13, "1.0", "force")};
    auto withData = [](const QJsonObject &data) { return QJsonDocument(QJsonObject{{"data", data}}).toJson(); };
    QTest::newRow("not JSON") << QByteArray("<html>502</html>") << false;
    QTest::newRow("empty body") << QByteArray() << false;
    QTest::newRow("root is an array") << QByteArray("[{\"data\": {}}]") << false;
    QTest::newRow("empty url")
        << withData({{"url", ""}, {"callbackUrl", "http://127.0.0.1/new-cb"}, {"softwares", softwares}}) << false;
    QTest::newRow("no callbackUrl") << withData({{"url", "http://127.0.0.1/new"}, {"softwares", softwares}}) << false;
    QTest::newRow("file service address")
        << replyText(softwares, "file:///etc/hostname", "http://127.0.0.1/new-cb") << false;
    QTest::newRow("ftp callback address")
        << replyText(softwares, "http://127.0.0.1/new", "ftp://127.0.0.1/new-cb") << false;
    QTest::newRow("address without a scheme")
        << replyText(softwares, "127.0.0.1/new", "http://127.0.0.1/new-cb") << false;
    QTest::newRow("no softwares")
        << withData({{"url", "http://127.0.0.1/new"}, {"callbackUrl", "http://127.0.0.1/new-cb"}}) << true;
    QTest::newRow("empty softwares") << replyText({}, "http://127.0.0.1/new", "http://127.0.0.1/new-cb") << true;
    QTest::newRow("softwares not an array")
        << withData({{"url", "http://127.0.0.1/new"}, {"callbackUrl", "http://127.0.0.1/new-cb"},
                     {"softwares", QJsonObject{{"softwareId", 13}}}})
        << true;
}

void tst_replyhandling::incompleteReplyChangesNothing()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, addressesStored);

    // Record 12 would be obsolete, and the offer forced, if the reply were acted on.
    const QJsonObject installed = installedOf({record(12, "1.0")});
    seedInstalled(installed);
    ConfigManager::SetUrl("http://127.0.0.1/old");
    ConfigManager::SetCallbackUrl("http://127.0.0.1/old-cb");

    probe->handleReply(reply);

    QCOMPARE(ConfigManager::GetUrl(), QString(addressesStored ? "http://127.0.0.1/new" : "http://127.0.0.1/old"));
    QCOMPARE(ConfigManager::GetCallbackUrl(),
             QString(addressesStored ? "http://127.0.0.1/new-cb" : "http://127.0.0.1/old-cb"));
    QCOMPARE(ConfigManager::GetsoftwareVersion(), installed);
    QVERIFY(!setting("versionManager/force").isValid());
    QVERIFY(!setting("versionManager/forceVersion").isValid());
    QVERIFY(!setting("UpdateStatus/status").isValid());
    QVERIFY(probe->pending().isEmpty());
    QCOMPARE(installedFiles(), QStringList{"12/1.0/f.txt"});
}

void tst_replyhandling::everythingInstalled_data()
{
    QTest::addColumn<bool>("force");
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<QString>("statusBefore");
    QTest::addColumn<QString>("statusAfter");
    QTest::newRow("force flag set") << true << QByteArray("force") << QString() << QString();
    QTest::newRow("force flag not set") << false << QByteArray() << QString() << QString();
    // A cycle killed between its last record and its end.
    QTest::newRow("interrupted cycle ends") << true << QByteArray("force") << "Updating" << "success";
    QTest::newRow("error status stays") << false << QByteArray() << "download_error" << "download_error";
}

void tst_replyhandling::everythingInstalled()
{
    QFETCH(bool, force);
    QFETCH(QByteArray, word);
    QFETCH(QString, statusBefore);
    QFETCH(QString, statusAfter);

    seedInstalled(installedOf({record(12, "1.0", "force"), record(13, "1.0")}));
    if (force)
        ConfigManager::SetForce(true);
    if (!statusBefore.isEmpty())
        ConfigManager::SetUpdateStatus(statusBefore);
    const QByteArray reply = replyText({offer(12, "1.0", "force"), offer(13, "1.0")});

    StdoutCapture capture;
    probe->handleReply(reply);
    const QByteArray once = capture.take();
    StdoutCapture again;
    probe->handleReply(reply);

    QCOMPARE(once, word);
    // The flag is never cleared: every such reply tells the parent again.
    QCOMPARE(again.take(), word);
    QVERIFY(probe->pending().isEmpty());
    QCOMPARE(setting("UpdateStatus/status").isValid(), !statusAfter.isEmpty());
    QCOMPARE(setting("UpdateStatus/status").toString(), statusAfter);
    QCOMPARE(setting("versionManager/force").toBool(), force);
}

void tst_replyhandling::hostileVersions()
{
    QTest::addColumn<QJsonValue>("version");
    QTest::newRow("parent") << QJsonValue("..");
    QTest::newRow("escapes the install directory") << QJsonValue("../../x");
    QTest::newRow("nested") << QJsonValue("a/b");
    QTest::newRow("drive") << QJsonValue("C:");
    QTest::newRow("empty") << QJsonValue("");
    QTest::newRow("dot") << QJsonValue(".");
    // Names Windows reads differently: it drops trailing dots and spaces, and opens devices.
    QTest::newRow("parent with a trailing space") << QJsonValue(".. ");
    QTest::newRow("trailing dot") << QJsonValue("1.0.");
    QTest::newRow("device") << QJsonValue("CON");
    QTest::newRow("device with an extension") << QJsonValue("nul.1");
    // A release directory would be the agent's staging directory, or a client's folder that
    // earlier agents used the name of.
    QTest::newRow("the agent's staging directory") << QJsonValue("software_upgrade.staging");
    QTest::newRow("earlier agents' staging directory") << QJsonValue(".staging");
}

void tst_replyhandling::hostileOfferedVersionIsDropped_data()
{
    hostileVersions();
}

void tst_replyhandling::hostileOfferedVersionIsDropped()
{
    QFETCH(QJsonValue, version);

    // A forced offer that differs from the installed forced release would wipe the item.
    const QJsonObject installed = installedOf({record(12, "1.0", "force")});
    seedInstalled(installed);
    QVERIFY(TestEnv::writeFile(install + "/12/a/b/f.txt", "payload"));

    probe->handleReply(replyText({offer(12, version, "force"), offer(12, "1.0", "force")}));

    QCOMPARE(installedFiles(), (QStringList{"12/1.0/f.txt", "12/a/b/f.txt"}));
    QCOMPARE(TestEnv::listTree(outside), QStringList{"keep.txt"});
    QCOMPARE(ConfigManager::GetsoftwareVersion(), installed);
    QCOMPARE(setting("versionManager/force").toBool(), false);
    QVERIFY(probe->pending().isEmpty());
}

void tst_replyhandling::hostileRecordIsObsoleteWithoutDeletion_data()
{
    hostileVersions();
}

void tst_replyhandling::hostileRecordIsObsoleteWithoutDeletion()
{
    QFETCH(QJsonValue, version);

    const QJsonObject installed =
        installedOf({record(12, version.toString()), record(12, "1.0")},
                    {QJsonObject{{"softwareId", 12}, {"version", version}}});
    ConfigManager::SetsoftwareVersion(installed);
    const QStringList files{"12/1.0/f.txt", "12/C:/f.txt", "12/a/b/f.txt", "12/f.txt"};
    for (const QString &file : files)
        QVERIFY(TestEnv::writeFile(install + "/" + file, "payload"));

    StdoutCapture capture;
    probe->handleReply(replyText({offer(12, "1.0")}));
    QCOMPARE(capture.take(), QByteArray("force"));

    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), QStringList{"12/1.0"});
    // The record was in use: the rule for releases in use still applies.
    QCOMPARE(setting("versionManager/force").toBool(), true);
    QCOMPARE(ConfigManager::GetNeedforceVersion(), (QJsonObject{{"softwareId", QJsonArray{12}}}));
    QCOMPARE(installedFiles(), files);
    QCOMPARE(TestEnv::listTree(outside), QStringList{"keep.txt"});
    QVERIFY(probe->pending().isEmpty());
}

void tst_replyhandling::replyDuringCycleIsIgnored_data()
{
    QTest::addColumn<bool>("policiesPending");
    // "offered": the reply offers the cycle's release among others; "failed": it is no JSON;
    // "no offer": it offers nothing usable.
    QTest::addColumn<QString>("reply");
    for (const char *reply : {"offered", "failed", "no offer"}) {
        QTest::addRow("policies pending, %s", reply) << true << QString(reply);
        QTest::addRow("files queued, %s", reply) << false << QString(reply);
    }
}

void tst_replyhandling::replyDuringCycleIsIgnored()
{
    QFETCH(bool, policiesPending);
    QFETCH(QString, reply);

    seedInstalled(installedOf({record(12, "1.0", "force")}));
    ConfigManager::SetUrl("http://127.0.0.1/old");
    ConfigManager::SetCallbackUrl("http://127.0.0.1/old-cb");
    const QByteArray before = TestEnv::readFile(g_versionConfigPath);
    const QJsonObject busy{{"url", "http://127.0.0.1/p/policy.json"}, {"version", "3.0"}, {"softwareId", 14}};
    if (policiesPending)
        probe->pending().append(busy);
    else
        probe->queue().append(busy);

    // Acted on, this reply would wipe item 12, store new addresses and queue 12/2.0. While it
    // still offers the cycle's release, 14/3.0, it waits for the end of the cycle.
    const QJsonArray softwares{offer(12, "2.0", "force", server->url("/p/12/policy.json").toString()),
                               offer(14, "3.0")};
    if (reply == "offered")
        probe->handleReply(replyText(softwares, "http://127.0.0.1/new", "http://127.0.0.1/new-cb"));
    else if (reply == "failed")
        probe->handleReply(QString());
    else
        probe->handleReply(replyText({offer(12, "../x")}, "http://127.0.0.1/new", "http://127.0.0.1/new-cb"));

    QCOMPARE(TestEnv::readFile(g_versionConfigPath), before);
    QCOMPARE(installedFiles(), QStringList{"12/1.0/f.txt"});
    QCOMPARE(probe->pending().size(), policiesPending ? 1 : 0);
    QCOMPARE(probe->queue().size(), policiesPending ? 0 : 1);
    QVERIFY(server->requests().isEmpty());
}

void tst_replyhandling::replyWithdrawingCycleAbandonsIt_data()
{
    QTest::addColumn<bool>("policiesPending");
    QTest::newRow("policies pending") << true;
    QTest::newRow("files queued") << false;
}

// A reply that no longer offers a release of the running cycle ends the cycle, and is then
// handled as between cycles: here it wipes item 12, stores the addresses and lists 12/2.0.
void tst_replyhandling::replyWithdrawingCycleAbandonsIt()
{
    QFETCH(bool, policiesPending);

    seedInstalled(installedOf({record(12, "1.0", "force")}));
    ConfigManager::SetUrl("http://127.0.0.1/old");
    ConfigManager::SetCallbackUrl("http://127.0.0.1/old-cb");
    const QJsonObject busy{{"url", "http://127.0.0.1/p/policy.json"}, {"version", "3.0"}, {"softwareId", 14}};
    if (policiesPending)
        probe->pending().append(busy);
    else
        probe->queue().append(busy);
    server->setRoute("/p/12/policy.json", FakeHttpServer::Behaviour{}.holdBack());

    LogCapture log;
    probe->handleReply(replyText({offer(12, "2.0", "force", server->url("/p/12/policy.json").toString()),
                                  offer(14, "3.1")},
                                 "http://127.0.0.1/new", "http://127.0.0.1/new-cb"));

    QVERIFY2(log.messages().contains("release 14/3.0 is no longer offered; abandoning the update cycle"),
             qPrintable(log.messages().join('\n')));
    QCOMPARE(ConfigManager::GetUrl(), QString("http://127.0.0.1/new"));
    QCOMPARE(ConfigManager::GetCallbackUrl(), QString("http://127.0.0.1/new-cb"));
    QCOMPARE(entryKeys(probe->pending()), (QStringList{"12/2.0", "14/3.1"}));
    QVERIFY(probe->queue().isEmpty());
    QTRY_COMPARE(server->requestsFor("/p/12/policy.json").size(), 1);
}

void tst_replyhandling::removalsStayInside_data()
{
    QTest::addColumn<QString>("installDir"); // as the client gave it; empty: the absolute path
    QTest::addColumn<QString>("link");       // below install/, made to point at the sentinel tree
    QTest::addColumn<QStringList>("files");  // written below install/, through the link if any
    QTest::addColumn<bool>("forced");        // 12/1.0 is replaced by a forced 12/2.0, else withdrawn
    QTest::addColumn<QStringList>("outsideAfter");

    const QStringList sentinel{"keep.txt"};
    const QStringList throughLink{"1.0/f.txt", "keep.txt"};
    QTest::newRow("release directory is a link")
        << QString() << "12/1.0" << QStringList{} << false << sentinel;
    QTest::newRow("item directory is a link, forced replacement")
        << QString() << "12" << QStringList{"12/1.0/f.txt"} << true << throughLink;
    QTest::newRow("item directory is a link, release withdrawn")
        << QString() << "12" << QStringList{"12/1.0/f.txt"} << false << throughLink;
    QTest::newRow("install directory given as .")
        << "." << QString() << QStringList{"12/1.0/f.txt"} << false << sentinel;
    QTest::newRow("install directory given as ./")
        << "./" << QString() << QStringList{"12/1.0/f.txt"} << true << sentinel;
    QTest::newRow("hidden entries")
        << QString() << QString() << QStringList{"12/1.0/.hidden", "12/1.0/.cache/x", "12/1.0/f.txt"} << false
        << sentinel;
}

// Withdrawn and replaced releases go from disk, however the install directory was named,
// and nothing behind a link goes with them.
void tst_replyhandling::removalsStayInside()
{
    QFETCH(QString, installDir);
    QFETCH(QString, link);
    QFETCH(QStringList, files);
    QFETCH(bool, forced);
    QFETCH(QStringList, outsideAfter);

    if (!installDir.isEmpty()) {
        QVERIFY(QDir::setCurrent(install));
        g_installDir = installDir;
        BuildConfigPaths();
        // The agent's workers are given the install directory as the agent was.
        startManager();
    }
    if (!link.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(install + "/" + link).path()));
        QVERIFY(QFile::link(outside, install + "/" + link));
    }
    for (const QString &file : files + QStringList{"13/1.0/f.txt"})
        QVERIFY(TestEnv::writeFile(install + "/" + file, "payload"));
    ConfigManager::SetsoftwareVersion(installedOf({record(12, "1.0", forced ? "force" : ""), record(13, "1.0")}));
    // A replaced release goes once its successor is recorded: one without files here.
    server->setRoute("/p/policy.json", FakeHttpServer::Behaviour{}.body("{\"files\": []}"));
    server->setRoute("/cb", FakeHttpServer::Behaviour{}.body("{}"));

    QJsonArray softwares{offer(13, "1.0")};
    if (forced)
        softwares.append(offer(12, "2.0", "force", server->url("/p/policy.json").toString()));
    probe->handleReply(replyText(softwares, "http://127.0.0.1/svc", server->url("/cb").toString()));
    QTRY_VERIFY(probe->pending().isEmpty() && probe->queue().isEmpty());

    const QStringList records = forced ? QStringList{"13/1.0", "12/2.0"} : QStringList{"13/1.0"};
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), records);
    QCOMPARE(TestEnv::listTree(outside), outsideAfter);
    QCOMPARE(installedFiles(), QStringList{"13/1.0/f.txt"});
    // A link on the way to the release is left as it is; otherwise nothing of item 12 stays.
    const bool linkOnTheWay = link == "12" && !forced;
    QCOMPARE(QFileInfo(install + "/12").isSymLink(), linkOnTheWay);
    if (!linkOnTheWay)
        QVERIFY(!QFileInfo::exists(install + "/12"));
}

void tst_replyhandling::owedReportsResent_data()
{
    QTest::addColumn<QList<int>>("answers");   // the host's status for each report in turn; 0: it never answers
    QTest::addColumn<QList<int>>("sent");      // reports the host received, by release id
    QTest::addColumn<QList<int>>("stillOwed");

    QTest::newRow("answered, oldest first") << QList<int>{200, 200} << QList<int>{1, 2} << QList<int>{};
    QTest::newRow("an error status is an answer") << QList<int>{500, 404} << QList<int>{1, 2} << QList<int>{};
    // A host that does not answer one report gets no further one until the next reply.
    QTest::newRow("first unanswered") << QList<int>{0} << QList<int>{1} << QList<int>{1, 2};
    QTest::newRow("second unanswered") << QList<int>{200, 0} << QList<int>{1, 2} << QList<int>{2};
}

// Reports owed by earlier cycles or runs go out again once a reply has stored the addresses;
// each is sent until it is answered, and never after.
void tst_replyhandling::owedReportsResent()
{
    QFETCH(QList<int>, answers);
    QFETCH(QList<int>, sent);
    QFETCH(QList<int>, stillOwed);

    seedInstalled(installedOf({record(13, "1.0"), record(14, "1.0")}));
    owe({1, 2});
    for (int status : answers)
        server->pushOnce("/cb", status ? FakeHttpServer::Behaviour{}.status(status) : FakeHttpServer::Behaviour{}.holdBack());
    manager->setReportTimeout(300);
    const QByteArray reply = replyText({offer(13, "1.0")}, server->url("/svc").toString(), server->url("/cb").toString());

    probe->handleReply(reply);

    QList<int> received;
    for (const FakeHttpServer::Request &request : server->requestsFor("/cb")) {
        received << QJsonDocument::fromJson(request.body).object().value("releaseVersionId").toInt();
        QCOMPARE(request.body, reportBody(received.last()));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    }
    QCOMPARE(received, sent);
    QCOMPARE(owedReports(), stillOwed);
    // The reply itself is acted on once the round is over: 14/1.0 is withdrawn.
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), QStringList{"13/1.0"});

    // The next reply sends what is still owed, and nothing that was answered.
    server->clearRequests();
    server->setRoute("/cb", FakeHttpServer::Behaviour{}.body("{}"));
    probe->handleReply(reply);
    received.clear();
    for (const FakeHttpServer::Request &request : server->requestsFor("/cb"))
        received << QJsonDocument::fromJson(request.body).object().value("releaseVersionId").toInt();
    QCOMPARE(received, stillOwed);
    QCOMPARE(owedReports(), QList<int>());
    // Nothing owed, nothing kept: the version file carries no empty list.
    QVERIFY2(!TestEnv::readFile(g_versionConfigPath).contains("pendingReports"),
             TestEnv::readFile(g_versionConfigPath).constData());
}

// The owed reports wait for their answers in a nested event loop, which delivers timer ticks
// and other replies too. Those must start nothing; the reply that sent the reports goes on
// once they are done.
void tst_replyhandling::resendStartsNothingElse()
{
    seedInstalled(installedOf({record(13, "1.0"), record(14, "1.0")}));
    owe({1});
    server->setRoute("/cb", FakeHttpServer::Behaviour{}.holdBack());
    server->setRoute("/p/policy.json", FakeHttpServer::Behaviour{}.holdBack());
    manager->setReportTimeout(300);
    const QString svc = server->url("/svc").toString();
    const QString cb = server->url("/cb").toString();

    bool waiting = false;
    const QMetaObject::Connection c =
        connect(server.get(), &FakeHttpServer::requestReceived, this, [&](const FakeHttpServer::Request &r) {
            if (r.path != "/cb" || waiting)
                return;
            waiting = true;
            QVERIFY(probe->tick());
            // Acted on, this reply would withdraw 13/1.0 and start fetching 15/1.0.
            probe->handleReply(replyText({offer(14, "1.0"), offer(15, "1.0", "", server->url("/p/policy.json").toString())},
                                         svc, cb));
        });
    probe->handleReply(replyText({offer(13, "1.0")}, svc, cb));
    disconnect(c);

    QVERIFY(waiting);
    QVERIFY(probe->repliesInFlight().isEmpty());
    QVERIFY(probe->pending().isEmpty());
    QCOMPARE(recordKeys(ConfigManager::GetsoftwareVersion()), QStringList{"13/1.0"});
}

void tst_replyhandling::repeatedOfferListedOnce_data()
{
    QTest::addColumn<QJsonArray>("softwares");
    QTest::addColumn<QStringList>("pending");

    const QString first = "http://127.0.0.1/p/first/policy.json";
    const QString again = "http://127.0.0.1/p/again/policy.json";
    QTest::newRow("one release three times")
        << QJsonArray{offer(1, "1.0", "", first), offer(1, "1.0", "", first), offer(1, "1.0", "", first)}
        << QStringList{"1/1.0"};
    // The first offer stands, whatever the later ones name as policy or type.
    QTest::newRow("among others, again with another policy")
        << QJsonArray{offer(1, "1.0", "", first), offer(2, "1.0"), offer(1, "1.0", "force", again), offer(1, "1.1"),
                      offer(2, "1.0")}
        << QStringList{"1/1.0", "2/1.0", "1/1.1"};
    // At the size of a large reply, every offer made twice: each listed once, in order.
    QJsonArray many{offer(1, "1.0", "", first)};
    QStringList manyPending{"1/1.0"};
    for (int id = 2; id <= 20000; ++id) {
        many.append(offer(id, QString("1.%1").arg(id % 7)));
        manyPending << QString("%1/1.%2").arg(id).arg(id % 7);
    }
    for (int i = many.size() - 1; i >= 0; --i)
        many.append(many.at(i));
    QTest::newRow("20,000 releases, each twice") << many << manyPending;
}

// A release offered again in the same reply would be fetched, checked, recorded and
// reported once for each offer.
void tst_replyhandling::repeatedOfferListedOnce()
{
    QFETCH(QJsonArray, softwares);
    QFETCH(QStringList, pending);
    server->setRoute("/p/first/policy.json", FakeHttpServer::Behaviour{}.holdBack());

    probe->handleReply(replyText(softwares));

    QCOMPARE(entryKeys(probe->pending()), pending);
    QCOMPARE(probe->pending().first().toObject().value("url").toString(),
             QString("http://127.0.0.1/p/first/policy.json"));
}

void tst_replyhandling::httpsIsNeverReplacedByHttp_data()
{
    QTest::addColumn<QString>("storedUrl");
    QTest::addColumn<QString>("storedCallback");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("callback");

    QTest::newRow("service address") << "https://127.0.0.1/svc" << "https://127.0.0.1/cb" << "http://127.0.0.1/svc"
                                     << "https://127.0.0.1/cb2";
    QTest::newRow("callback address") << "https://127.0.0.1/svc" << "https://127.0.0.1/cb"
                                      << "https://127.0.0.1/svc2" << "http://127.0.0.1/cb";
    QTest::newRow("stored in capitals, only the callback on https")
        << "http://127.0.0.1/svc" << "HTTPS://127.0.0.1/cb" << "http://127.0.0.1/svc2" << "http://127.0.0.1/cb";
}

// Plain http addresses in place of https ones would let anyone on the way answer every later
// query and report. The reply's addresses are passed over; its offer is still acted on.
void tst_replyhandling::httpsIsNeverReplacedByHttp()
{
    QFETCH(QString, storedUrl);
    QFETCH(QString, storedCallback);
    QFETCH(QString, url);
    QFETCH(QString, callback);
    ConfigManager::SetUrl(storedUrl);
    ConfigManager::SetCallbackUrl(storedCallback);
    server->setRoute("/p/policy.json", FakeHttpServer::Behaviour{}.holdBack());
    LogCapture log;

    probe->handleReply(replyText({offer(1, "1.0", "", server->url("/p/policy.json").toString())}, url, callback));

    QCOMPARE(ConfigManager::GetUrl(), storedUrl);
    QCOMPARE(ConfigManager::GetCallbackUrl(), storedCallback);
    QCOMPARE(log.count("from the reply: they would replace an https address with http"), 1);
    QCOMPARE(entryKeys(probe->pending()), QStringList{"1/1.0"});
}

// A reply may be 16 MiB; the log keeps a few KiB of it.
void tst_replyhandling::replyLogIsBounded()
{
    QJsonObject big = offer(1, "1.0");
    big.insert("softwareTag", QString(1024 * 1024, 'x'));
    LogCapture log;

    probe->handleReply(replyText({big}));

    for (const QString &message : log.messages())
        QVERIFY2(message.size() <= 5000, qPrintable(message.left(200)));
    QCOMPARE(log.count("version reply: {"), 1);
}

void tst_replyhandling::stagingOfReleasesNoLongerAskedForGoes_data()
{
    QTest::addColumn<QStringList>("planted"); // below the install directory
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QStringList>("gone");    // directories

    QTest::newRow("the agent's unfinished files")
        << QStringList{"12/software_upgrade.staging/1.0/bin/f.bin", "13/software_upgrade.staging/2.0/g.bin",
                       "13/software_upgrade.staging/1.0/old.bin", "software_upgrade.staging/policy.json"}
        << QStringList{"13/software_upgrade.staging/2.0/g.bin"}
        << QStringList{"12/software_upgrade.staging", "13/software_upgrade.staging/1.0"};
    // The install directory is the client's: folders of its own are never the agent's to prune.
    const QStringList clientFolders{".staging/client.bin", "clientdata/.staging/cache/data.db",
                                    "plugins/.staging/x.txt", "13/.staging/1.0/y.bin", "13/.staging/2.0/z.bin"};
    QTest::newRow("client folders named .staging") << clientFolders << clientFolders << QStringList();
    const QStringList notItems{"clientdata/software_upgrade.staging/1.0/a.bin",
                               "012/software_upgrade.staging/1.0/b.bin", "+13/software_upgrade.staging/1.0/c.bin"};
    QTest::newRow("the agent's name in folders that are no item's") << notItems << notItems << QStringList();
}

// Unfinished downloads wait in the staging tree for the next cycle; a reply that no longer
// asks for their release removes them, and keeps those of a release it still wants. Nothing
// but the agent's own staging directories is touched.
void tst_replyhandling::stagingOfReleasesNoLongerAskedForGoes()
{
    QFETCH(QStringList, planted);
    QFETCH(QStringList, left);
    QFETCH(QStringList, gone);
    for (const QString &file : planted)
        QVERIFY(TestEnv::writeFile(install + "/" + file, "stale " + file.toUtf8()));
    server->setRoute("/p/policy.json", FakeHttpServer::Behaviour{}.holdBack());

    probe->handleReply(replyText({offer(13, "2.0", "", server->url("/p/policy.json").toString())}));

    QCOMPARE(entryKeys(probe->pending()), QStringList{"13/2.0"});
    QTRY_COMPARE(server->requestsFor("/p/policy.json").size(), 1);
    QStringList staged = TestEnv::listTree(install);
    staged.removeAll("versionConfig.ini");
    // The policy being fetched has a staging file of its own, started afresh.
    QVERIFY(staged.removeAll("software_upgrade.staging/policy.json") <= 1);
    QVERIFY(!TestEnv::readFile(install + "/software_upgrade.staging/policy.json").startsWith("stale"));
    left.sort();
    QCOMPARE(staged, left);
    for (const QString &file : left)
        QCOMPARE(TestEnv::readFile(install + "/" + file), "stale " + file.toUtf8());
    // The directories go with the files: an item with nothing staged keeps no staging directory.
    for (const QString &dir : gone)
        QVERIFY2(!QFileInfo::exists(install + "/" + dir), qPrintable(dir));
}

// A tree listed for removal goes by handle from the install directory, never by path: a local
// process that swaps the item's directory for a link, and back, as fast as it can while the
// list is worked off leads no removal outside, whichever moment it catches.
void tst_replyhandling::listedRemovalsNeverLeadOutside()
{
#if !defined(Q_OS_UNIX) || PORTABLE_BUILD()
    QSKIP(LinkSwapper::PathWalkSkip);
#else
    const quint32 seed = LinkSwapper::seedFromEnvironment(3011);
    // What the link leads to: files by the names the item's directory holds.
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names << QString("f%1.bin").arg(i);
    for (const QString &name : names)
        QVERIFY(TestEnv::writeFile(outside + "/" + name, "sentinel"));
    const QStringList sentinel = TestEnv::listTree(outside);
    const QString hold = sandbox->path() + "/held";
    QVERIFY(QDir().mkpath(hold));
    ConfigManager::SetsoftwareVersion(installedOf({record(12, "2.0")}));

    int swaps = 0;
    for (int round = 0; round < 30; ++round) {
        for (const QString &name : names + QStringList{"2.0/f.txt", "1.0/f.txt", "1.0/sub/g.txt"})
            QVERIFY(TestEnv::writeFile(install + "/12/" + name, "item 12"));
        ConfigManager::SetReleaseRemovals({QJsonObject{{"softwareId", 12}, {"keep", QJsonArray{"2.0"}}}});
        LinkSwapper swapper({install + "/12"}, outside, hold, seed + quint32(round));
        swapper.start();
        probe->handleReply(QByteArray("{}"));
        swapper.stop();
        swaps += swapper.swaps();
        QCOMPARE(TestEnv::listTree(outside), sentinel);
    }
    qInfo() << "swaps during the removals:" << swaps;
    for (const QString &file : sentinel)
        QCOMPARE(TestEnv::readFile(outside + "/" + file), QByteArray("sentinel"));
    // Without a swap in its way, the same removal takes the release and leaves the client's files.
    ConfigManager::SetReleaseRemovals({QJsonObject{{"softwareId", 12}, {"keep", QJsonArray{"2.0"}}}});
    probe->handleReply(QByteArray("{}"));
    QVERIFY(ConfigManager::GetReleaseRemovals().isEmpty());
    QVERIFY(!QFileInfo::exists(install + "/12/1.0"));
    QCOMPARE(TestEnv::readFile(install + "/12/f0.bin"), QByteArray("item 12"));
#endif
}

QTEST_GUILESS_MAIN(tst_replyhandling)
#include "tst_replyhandling.moc"
