// The views over the manager's records: what each says of a record with a field missing or
// of the wrong type, that a bad field reads as the manager always read it, that what a view
// builds is the JSON the agent has always written, and that what it reads it gives back byte
// for byte.

#include "owedreport.h"
#include "pendingrelease.h"
#include "queueentry.h"
#include "releaseoffer.h"
#include "versionrecord.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <functional>

namespace {

// Any JSON value written as text, an object, a list, a number or a string alike.
QJsonValue valueOf(const QByteArray &text)
{
    // QJsonDocument takes an object or a list as its top level, so a bare number or string would
    // not parse. The text is wrapped in a list of one and the element taken out again: "[3]" is
    // parsed as [[3]] and comes back as the list [3].
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &error);
    // A typo in a fixture would otherwise read as an empty document and fail later as if the view
    // were at fault; qFatal ends the run here and shows the text.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture: %s", text.constData());
    return document.array().first();
}

// QJsonObject writes its keys in sorted order, so the expected literals compared with this must
// list theirs alphabetically and without spaces. A value that is neither object nor list comes out
// as "[]".
QByteArray compact(const QJsonValue &value)
{
    return value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                            : QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
}

// What the view of `kind` says of `value`.
QString problemOf(const QString &kind, const QJsonValue &value)
{
    // Each parse returns a different type, so the lambdas reduce them to the problem text they
    // share. The reply, installed and forced parsers take an object: toObject() turns any other
    // value into an empty one, so "not an object" can't be provoked through those kinds.
    const QHash<QString, std::function<QString(const QJsonValue &)>> parsers{
        {"offer", [](const QJsonValue &v) { return ReleaseOffer::parse(v).problem; }},
        {"reply", [](const QJsonValue &v) { return VersionReply::parse(v.toObject()).problem; }},
        {"pending", [](const QJsonValue &v) { return PendingRelease::parse(v).problem; }},
        {"entry", [](const QJsonValue &v) { return QueueEntry::parse(v).problem; }},
        {"file", [](const QJsonValue &v) { return PolicyFile::parse(v).problem; }},
        {"record", [](const QJsonValue &v) { return VersionRecord::parse(v).problem; }},
        {"installed", [](const QJsonValue &v) { return InstalledReleases::parse(v.toObject()).problem; }},
        {"forced", [](const QJsonValue &v) { return ForcedItems::parse(v.toObject()).problem; }},
        {"removal", [](const QJsonValue &v) { return ReleaseRemoval::parse(v).problem; }},
        {"unrecorded", [](const QJsonValue &v) { return UnrecordedRelease::parse(v).problem; }},
        {"report", [](const QJsonValue &v) { return OwedReport::parse(v).problem; }},
    };
    // A kind without an entry yields an empty std::function, and calling that throws, so a new
    // kind in the rows needs its line in the table above.
    return parsers.value(kind)(value);
}

// A complete offer, from which rows make bad ones by replacing exact text, spaces included. A
// replacement that matches nothing leaves the offer valid, so a change of spacing here has to be
// repeated in the rows.
const QByteArray Offer = R"({"softwareId": 3, "version": "1.0", "versionType": "force", )"
                         R"("policyUrl": "http://h/rel/3/policy.json", "id": 9, "softwareTag": "core"})";
// The address stands under "url" here and under "policyUrl" in the offer, while both call the
// release version "id".
const QByteArray Pending = R"({"url": "http://h/rel/3/policy.json", "version": "1.0", "versionType": "", )"
                           R"("productId": 1, "id": 9, "softwareId": 3, "softwareTag": ""})";
// Here the release version is "releaseVersionId" and the address ends at its last slash. The empty
// "files" comes last so that rows can cut it out together with the comma before it.
const QByteArray Entry = R"({"url": "http://h/rel/3/", "version": "1.0", "versionType": "", "productId": 1, )"
                         R"("releaseVersionId": 9, "softwareId": 3, "softwareTag": "", "files": []})";

} // namespace

// The tests share no state beyond the constant fixtures above; each builds its own views, so they
// can be run singly or in another order.
class tst_records : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the slot with the suffix _data first and then runs its partner once per row,
    // so the two names must stay matched.
    void parse_data();
    void parse();
    void badFieldReadsAsBefore();
    void built_data();
    void built();
    void roundTrip_data();
    void roundTrip();
    void queueEntryFiles();
    void identityCarried();
};

// An empty problem means the record is accepted. The other texts are compared whole, field name
// and wording, so rewording a message in a view means changing its rows here.
void tst_records::parse_data()
{
    QTest::addColumn<QString>("kind");
    // A plain literal streamed into a row becomes a QString, which suits the other two columns;
    // JSON for this one has to be a QByteArray, or the types don't match at run time.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("problem");

    QTest::newRow("offer") << "offer" << Offer << "";
    QTest::newRow("offer without version")
        << "offer" << QByteArray(R"({"softwareId": 3, "versionType": "", "policyUrl": "", "id": 9, "softwareTag": ""})")
        << "version is missing";
    // The fixture is constant and replace() works in place, hence the copy made first.
    QTest::newRow("offer id as text") << "offer"
                                      << QByteArray(Offer).replace("\"softwareId\": 3", "\"softwareId\": \"3\"")
                                      << "softwareId is not a whole number";
    QTest::newRow("offer id with a fraction")
        << "offer" << QByteArray(Offer).replace("\"softwareId\": 3", "\"softwareId\": 3.5")
        << "softwareId is not a whole number";
    // 2147483648 is one more than the largest 32-bit int, 2147483647. It is whole, and a JSON
    // number holds it exactly, yet it must be refused because it doesn't fit. The opening quote in
    // the searched text restricts the match to the key "id".
    QTest::newRow("offer id beyond int") << "offer" << QByteArray(Offer).replace("\"id\": 9", "\"id\": 2147483648")
                                         << "id is not a whole number";
    QTest::newRow("offer no object") << "offer" << QByteArray("[3]") << "not an object";
    // The + binds tighter than <<, so the pieces are joined with the offer into one QByteArray
    // before they reach the row.
    QTest::newRow("reply") << "reply"
                           << R"({"data": {"url": "http://a", "callbackUrl": "http://b", "productId": 1, )"
                              R"("softwares": [)"
                                  + Offer + "]}}"
                           << "";
    QTest::newRow("reply without data") << "reply" << QByteArray("{}") << "data is missing";
    // The index counts from 0, so the second offer is softwares[1]. It lacks more keys than
    // version, but one problem is reported, not a list of them.
    QTest::newRow("reply with a bad offer")
        << "reply"
        << QByteArray(R"({"data": {"url": "", "callbackUrl": "", "productId": 1, "softwares": [)" + Offer
                      + R"(, {"softwareId": 4}]}})")
        << "softwares[1]: version is missing";
    QTest::newRow("pending") << "pending" << Pending << "";
    // Renaming the key to the offer's spelling shows that a pending release doesn't accept
    // "policyUrl" in place of "url".
    QTest::newRow("pending without its policy address")
        << "pending" << QByteArray(Pending).replace("\"url\"", "\"policyUrl\"") << "url is missing";
    // A key that is present with null counts as having the wrong type, not as missing.
    QTest::newRow("pending id null") << "pending" << QByteArray(Pending).replace("\"id\": 9", "\"id\": null")
                                     << "id is not a whole number";
    QTest::newRow("entry") << "entry" << Entry << "";
    // The list may be absent, but if the key is there it must hold a list, as the next row shows.
    QTest::newRow("entry without files") << "entry" << QByteArray(Entry).replace(", \"files\": []", "") << "";
    QTest::newRow("entry files no list") << "entry"
                                         << QByteArray(Entry).replace("\"files\": []", "\"files\": \"a.bin\"")
                                         << "files is not a list";
    QTest::newRow("file") << "file" << QByteArray(R"({"path": "a.bin", "md5": "00", "size": 12})") << "";
    QTest::newRow("file size as text") << "file" << QByteArray(R"({"path": "a.bin", "md5": "00", "size": "12"})")
                                       << "size is not a number";
    QTest::newRow("file without md5") << "file" << QByteArray(R"({"path": "a.bin"})") << "md5 is missing";
    QTest::newRow("record") << "record" << QByteArray(R"({"softwareId": 1, "version": "1.0"})") << "";
    QTest::newRow("record version a number")
        << "record" << QByteArray(R"({"softwareId": 1, "version": 2})") << "version is not text";
    // Both lists may be absent, as on a machine where nothing is recorded yet.
    QTest::newRow("installed nothing") << "installed" << QByteArray("{}") << "";
    QTest::newRow("installed bad record")
        << "installed" << QByteArray(R"({"versions": [{"softwareId": 1, "version": "1"}, {"softwareId": 2}]})")
        << "versions[1]: version is missing";
    QTest::newRow("installed in use no list")
        << "installed" << QByteArray(R"({"versions": [], "currentversions": {}})") << "currentversions is not a list";
    QTest::newRow("forced all") << "forced" << QByteArray(R"({"isAll": true})") << "";
    QTest::newRow("forced all as text") << "forced" << QByteArray(R"({"isAll": "yes"})")
                                        << "isAll is not true or false";
    // Here "softwareId" holds a list of ids, unlike in the other records, where it is a single
    // number.
    QTest::newRow("forced ids no list") << "forced" << QByteArray(R"({"softwareId": 3})") << "softwareId is not a list";
    // A removal names either one version or the versions to keep. With neither, as two rows below,
    // the problem is put down to version.
    QTest::newRow("removal of a release") << "removal" << QByteArray(R"({"softwareId": 1, "version": "1"})") << "";
    QTest::newRow("removal of an item") << "removal" << QByteArray(R"({"softwareId": 1, "keep": ["2"]})") << "";
    QTest::newRow("removal naming nothing") << "removal" << QByteArray(R"({"softwareId": 1})") << "version is missing";
    QTest::newRow("removal keep no list")
        << "removal" << QByteArray(R"({"softwareId": 1, "keep": "2"})") << "keep is not a list";
    QTest::newRow("unrecorded without id")
        << "unrecorded" << QByteArray(R"({"version": "1"})") << "softwareId is missing";
    QTest::newRow("report") << "report" << QByteArray(R"({"productId": 1, "releaseVersionId": 9})") << "";
    QTest::newRow("report id as text") << "report" << QByteArray(R"({"productId": 1, "releaseVersionId": "9"})")
                                       << "releaseVersionId is not a whole number";
}

void tst_records::parse()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, json);
    QFETCH(QString, problem);

    QCOMPARE(problemOf(kind, valueOf(json)), problem);
}

// The manager handles a record with a bad field as it always did: the field reads as
// QJsonValue's toInt() and toString() read it.
void tst_records::badFieldReadsAsBefore()
{
    // Four fields are bad in four ways: text for a number, a number for text, a fraction and null.
    const QJsonValue bad = valueOf(R"({"softwareId": "3", "version": 2, "id": 7.5, "policyUrl": null})");
    const Parsed<ReleaseOffer> offer = ReleaseOffer::parse(bad);
    // A failed parse still fills the view; ok() and the view have to be looked at separately.
    QVERIFY(!offer.ok());
    // toInt() doesn't convert text, so "3" reads as 0 and not as 3.
    QCOMPARE(offer.view.softwareId(), 0);
    QCOMPARE(offer.view.version(), QString());
    // toInt() gives its default for a fraction instead of rounding, so 7.5 reads as 0 and not as
    // 7.
    QCOMPARE(offer.view.releaseVersionId(), 0);
    QCOMPARE(offer.view.policyAddress(), QString());
    // The key is the software id, a slash and the version as read, here 0 and empty text. Records
    // with both fields bad therefore share the key "0/".
    QCOMPARE(offer.view.key(), QString("0/"));
    QCOMPARE(offer.view.json(), bad);

    // One bad field doesn't spoil the others: the id still reads as 5.
    const Parsed<VersionRecord> record = VersionRecord::parse(valueOf(R"({"softwareId": 5, "version": 2})"));
    QCOMPARE(record.view.softwareId(), 5);
    // version() would give empty text for a number, the same as for an empty version; this call
    // tells the two apart.
    QVERIFY(!record.view.hasTextVersion());
}

// What the views make is what the manager wrote as literals before.
void tst_records::built_data()
{
    // Both columns hold finished text, so the views are built here, while the rows are collected,
    // and the test itself just compares.
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("expected");

    const ReleaseOffer offer = ReleaseOffer::parse(valueOf(Offer)).view;
    // The offer has no product id, so 12 is handed in; the offer's "policyUrl" becomes "url".
    const PendingRelease pending = PendingRelease::fromOffer(offer, 12);
    QTest::newRow("pending release from its offer")
        << compact(pending.json())
        << QByteArray(R"({"id":9,"productId":12,"softwareId":3,"softwareTag":"core",)"
                      R"("url":"http://h/rel/3/policy.json","version":"1.0","versionType":"force"})");
    // The policy's own version "0.9" and url "x" must lose to the release's fields, while its
    // files and actions are kept.
    const QueueEntry entry = QueueEntry::fromPolicy(
        valueOf(R"({"softwareId": 3, "version": "0.9", "url": "x", "files": [{"path": "a"}], "actions": [1]})")
            .toObject(),
        pending);
    QTest::newRow("queue entry: the policy with its release's fields, the address cut to its base")
        << compact(entry.object())
        << QByteArray(R"({"actions":[1],"files":[{"path":"a"}],"productId":12,"releaseVersionId":9,)"
                      R"("softwareId":3,"softwareTag":"core","url":"http://h/rel/3/","version":"1.0",)"
                      R"("versionType":"force"})");
    // Files, address, product and release version are dropped; the actions stay with the record.
    QTest::newRow("version record of a queue entry")
        << compact(VersionRecord::fromEntry(entry).json())
        << QByteArray(R"({"actions":[1],"softwareId":3,"softwareTag":"core","version":"1.0","versionType":"force"})");
    // Without a version the record stands for the whole item.
    QTest::newRow("withdrawal of an item")
        << compact(VersionRecord::ofItem(4).json()) << QByteArray(R"({"softwareId":4})");
    QTest::newRow("all items forced") << compact(ForcedItems::all().object()) << QByteArray(R"({"isAll":true})");
    QTest::newRow("items forced") << compact(ForcedItems::of(QJsonArray{3, 4}).object())
                                  << QByteArray(R"({"softwareId":[3,4]})");
    // Setting the ids must leave "isAll" and the unknown key "note" as they were.
    ForcedItems more = ForcedItems::parse(valueOf(R"({"isAll": false, "note": "x"})").toObject()).view;
    more.setSoftwareIds(QJsonArray{5});
    QTest::newRow("items forced added to, the rest kept")
        << compact(more.object()) << QByteArray(R"({"isAll":false,"note":"x","softwareId":[5]})");
    QTest::newRow("removal of a release")
        << compact(ReleaseRemoval::ofRelease(1, "2.0").json()) << QByteArray(R"({"softwareId":1,"version":"2.0"})");
    QTest::newRow("removal of an item") << compact(ReleaseRemoval::ofItem(1, {"2.0", "3.0"}).json())
                                        << QByteArray(R"({"keep":["2.0","3.0"],"softwareId":1})");
    QTest::newRow("unrecorded release") << compact(UnrecordedRelease::of(1, "2.0").json())
                                        << QByteArray(R"({"softwareId":1,"version":"2.0"})");
    QTest::newRow("owed report") << compact(OwedReport::of(12, 9).json())
                                 << QByteArray(R"({"productId":12,"releaseVersionId":9})");
}

void tst_records::built()
{
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, expected);

    QCOMPARE(built, expected);
}

// The text the version file stores, and the objects the manager keeps, come back from their
// views byte for byte: unknown keys, odd values and all. The installed releases come back so
// after their records were set again too, as every save that changes them sets them (which
// writes an empty "versions" where there was none, as the agent always has).
void tst_records::roundTrip_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("stored");

    // The records hold a plain 7 and one without a version, and the list in use has a numeric
    // version. None of these may be dropped or repaired on the way through.
    QTest::newRow("installed, with the client's keys and a record that is no object, set again")
        << "installed set again"
        << QByteArray(R"({"currentversions": [{"softwareId": 1, "version": 2}], "note": "kept",)"
                      R"( "versions": [{"actions": [{"run": "a.exe"}], "installedAt": "x", "softwareId": 1,)"
                      R"( "softwareTag": "t", "version": "1.0", "versionType": "force"}, 7, {"softwareId": 2}]})");
    // Not set again, because that would add a "versions" key and the text would differ.
    QTest::newRow("installed, no records") << "installed" << QByteArray(R"({"currentversions": []})");
    QTest::newRow("queue entry with files") << "entry" << Entry;
    QTest::newRow("queue entry whose files are no list")
        << "entry" << QByteArray(Entry).replace("\"files\": []", "\"files\": {\"a\": 1}");
    QTest::newRow("queue entry without files") << "entry" << QByteArray(Entry).replace(", \"files\": []", "");
    QTest::newRow("pending release") << "pending" << Pending;
    QTest::newRow("offer") << "offer" << Offer;
    QTest::newRow("forced items") << "forced" << QByteArray(R"({"isAll": false, "softwareId": [3, "4"]})");
    QTest::newRow("removal") << "removal" << QByteArray(R"({"keep": ["1", 2], "softwareId": 5})");
    QTest::newRow("unrecorded") << "unrecorded" << QByteArray(R"({"softwareId": 5, "version": "1", "x": 1})");
    QTest::newRow("owed report") << "report" << QByteArray(R"({"productId": 1, "releaseVersionId": 9, "x": []})");
}

void tst_records::roundTrip()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, stored);

    // As the settings store writes it.
    const QByteArray text = QJsonDocument(valueOf(stored).toObject()).toJson(QJsonDocument::Indented);
    // Parsing the written text again gives the views what a reader of the store would get, and the
    // same text then serves as the expected result.
    const QJsonValue value = QJsonDocument::fromJson(text).object();
    // A kind that no branch handles leaves this empty, and the comparison at the end fails, as no
    // row stores an empty object.
    QJsonObject back;
    if (kind == "installed set again") {
        InstalledReleases installed = InstalledReleases::parse(value.toObject()).view;
        installed.setRecords(installed.records());
        back = installed.object();
    } else if (kind == "installed") {
        back = InstalledReleases::parse(value.toObject()).view.object();
    } else if (kind == "entry") {
        // The problem is ignored on purpose: an entry whose files are no list is reported as bad
        // and must still come back unchanged.
        back = QueueEntry::parse(value).view.object();
    } else if (kind == "pending") {
        back = PendingRelease::parse(value).view.json().toObject();
    } else if (kind == "offer") {
        back = ReleaseOffer::parse(value).view.json().toObject();
    } else if (kind == "forced") {
        back = ForcedItems::parse(value.toObject()).view.object();
    } else if (kind == "removal") {
        back = ReleaseRemoval::parse(value).view.json().toObject();
    } else if (kind == "unrecorded") {
        back = UnrecordedRelease::parse(value).view.json().toObject();
    } else if (kind == "report") {
        back = OwedReport::parse(value).view.json().toObject();
    }
    // Keys are sorted on both sides, so the order in a fixture doesn't matter, but a number turned
    // into text or a lost key shows up.
    QCOMPARE(QJsonDocument(back).toJson(QJsonDocument::Indented), text);
}

// The file list is taken from, reordered and rewritten in place, and the entry then gives back
// the list as it stands.
void tst_records::queueEntryFiles()
{
    QueueEntry entry = QueueEntry::parse(
                           valueOf(QByteArray(Entry).replace(
                               "\"files\": []", R"("files": [{"path": "a"}, {"path": "b"}, {"path": "c"}])")))
                           .view;
    QCOMPARE(entry.fileCount(), 3);
    QCOMPARE(entry.indexOf("c"), 2);
    QCOMPARE(entry.indexOf("d"), -1);
    // Moving index 2 to the front turns a, b, c into c, a, b.
    entry.moveFileToFront(2);
    QCOMPARE(entry.file(0).path(), QString("c"));
    // Taking a file returns its object and removes it, which leaves a, b; index 1 in the next step
    // is therefore b.
    QCOMPARE(entry.takeFile(0), valueOf(R"({"path": "c"})").toObject());
    entry.setFilePath(1, "sub/b");
    QCOMPARE(entry.object().value("files").toArray(), valueOf(R"([{"path": "a"}, {"path": "sub/b"}])").toArray());
    // Changes to the list leave the entry's other fields alone.
    QCOMPARE(entry.object().value("softwareId").toInt(), 3);
    entry.takeFile(0);
    entry.takeFile(0);
    QCOMPARE(entry.fileCount(), 0);
    // An entry that had a list keeps an empty one, as the queue always left it.
    QCOMPARE(entry.object().value("files"), QJsonValue(QJsonArray()));
}

// The release's identity, built from the offer onwards, reads back the same from each record
// it is written into, though the release version is "id" in two and "releaseVersionId" in the
// third, and the offer carries no product.
void tst_records::identityCarried()
{
    const ReleaseOffer offer = ReleaseOffer::parse(valueOf(Offer)).view;
    const PendingRelease pending = PendingRelease::parse(PendingRelease::fromOffer(offer, 12).json()).view;
    // The policy is empty, so every identity field read from the entry must have come from the
    // pending release. Writing out and parsing again at each step checks the stored keys, not
    // values held in memory.
    const QueueEntry entry = QueueEntry::parse(QueueEntry::fromPolicy(QJsonObject(), pending).object()).view;
    const VersionRecord record = VersionRecord::parse(VersionRecord::fromEntry(entry).json()).view;

    // The four views are read through their common base. The list type is spelled out because four
    // different pointer types in braces give the compiler no single type to deduce.
    for (const ReleaseIdentity *release :
         std::initializer_list<const ReleaseIdentity *>{&offer, &pending, &entry, &record}) {
        QCOMPARE(release->softwareId(), 3);
        QCOMPARE(release->version(), QString("1.0"));
        QCOMPARE(release->versionType(), QString("force"));
        QVERIFY(release->isForced());
        QCOMPARE(release->softwareTag(), QString("core"));
        QCOMPARE(release->key(), QString("3/1.0"));
    }
    // Checked outside the loop, as the version record carries neither of these ids and the offer
    // has no product.
    QCOMPARE(pending.releaseVersionId(), 9);
    QCOMPARE(entry.releaseVersionId(), 9);
    QCOMPARE(pending.productId(), 12);
    QCOMPARE(entry.productId(), 12);
}

// The views need no display, so a QCoreApplication is enough. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_records)
#include "tst_records.moc"
