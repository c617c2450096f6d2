#pragma once

#include <QByteArray>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <functional>

// The text of the agent's INI files. The client reads versionConfig.ini with a Qt 5
// QSettings left at its defaults, which escapes every character beyond ASCII as \x and takes
// raw bytes for Latin-1. Both Qt builds of the agent therefore write exactly that text:
// Qt 6 knows no other encoding than raw UTF-8, so the writer is ours, and a Qt 5 told to
// read UTF-8 would write it raw as well.
//
// Reading accepts every form these files have been seen in: the escapes above, raw UTF-8
// (earlier agents, Qt 6 clients, a config.ini saved by an editor, with or without a byte
// order mark) and raw Latin-1. A file that is valid UTF-8 is read as UTF-8; any other as
// Latin-1, byte for byte, as Qt 5 read it.
namespace IniText {

// Keys are "group/key"; a key without a group sits in [General].
using Map = QMap<QString, QVariant>;

QByteArray write(const Map &map);
Map read(const QByteArray &text);

// The value of `key` ("group/key"), invalid when absent. Letter case counts where the settings
// class counts it: everywhere but on Windows.
QVariant value(const Map &map, const QString &key);
// Sets `key`, or removes it for an invalid value; on Windows whatever spelling of it the file
// has goes.
void set(Map &map, const QString &key, const QVariant &value);

} // namespace IniText

// A settings object on one of the agent's INI files, in the text above.
class IniFile : public QSettings
{
public:
    explicit IniFile(const QString &path);
};

// The whole file at `path` as keys and values; an empty map when it cannot be read. Read from
// the file each time: the settings class keeps what it read of a file between its objects, and
// would miss a change of the same length made within the same tick of the file's time stamp.
IniText::Map ReadIniFile(const QString &path);

// Changes the file at `path` under the lock file the settings class takes for each of its
// saves (`path` + ".lock"), which the client's QSettings honours: the file is read, `edit`
// changes its keys, and the text is saved as the settings class saves it, into a new file that
// is synced and renamed over the old one, all before the lock is released. So no writer that
// honours the lock comes between the read and the write, and whatever such a writer saved
// before is read and kept. Nothing is written when `edit` changes nothing; nothing is changed
// at all when a file that is there cannot be read. False when the change was not saved.
bool EditIniFile(const QString &path, const std::function<void(IniText::Map &)> &edit);

// Replaces the file at `path` by the text of `map`, at once and whole, without a sync
// (ReplaceFileAtomically).
bool ReplaceIniFile(const QString &path, const IniText::Map &map);
