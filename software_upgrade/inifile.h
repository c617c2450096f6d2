#pragma once

#include <QByteArray>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>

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

} // namespace IniText

// A settings object on one of the agent's INI files, in the text above.
class IniFile : public QSettings
{
public:
    explicit IniFile(const QString &path);
};

// The whole file at `path` as keys and values; an empty map when it cannot be read.
IniText::Map ReadIniFile(const QString &path);

// Replaces the file at `path` by the text of `map`, at once and whole, without a sync
// (ReplaceFileAtomically).
bool ReplaceIniFile(const QString &path, const IniText::Map &map);
