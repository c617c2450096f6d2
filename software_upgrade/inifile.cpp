#include "inifile.h"

#include "atomicreplace.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QLockFile>
#include <QPoint>
#include <QRect>
#include <QSaveFile>
#include <QSize>
#include <QStringList>


namespace {

#ifdef Q_OS_WIN
const char Eol[] = "\r\n";
// Qt 5 compares the keys of an INI file without regard to case on Windows only.
const Qt::CaseSensitivity KeyCase = Qt::CaseInsensitive;
#else
const char Eol[] = "\n";
const Qt::CaseSensitivity KeyCase = Qt::CaseSensitive;
#endif

const char HexDigits[] = "0123456789ABCDEF";

// ---- writing ----------------------------------------------------------------------------

// A group or key name: '/' as '\', letters, digits, '_', '-' and '.' as they are, any other
// character as %XX or %UXXXX.
void appendEscapedKey(const QString &key, QByteArray &out)
{
    for (const QChar c : key) {
        uint ch = c.unicode();
        if (ch == '/') {
            out += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')
                   || ch == '_' || ch == '-' || ch == '.') {
            out += char(ch);
        } else if (ch <= 0xFF) {
            out += '%';
            out += HexDigits[ch / 16];
            out += HexDigits[ch % 16];
        } else {
            out += "%U";
            char digits[4];
            for (int i = 3; i >= 0; --i, ch >>= 4)
                digits[i] = HexDigits[ch % 16];
            out.append(digits, 4);
        }
    }
}

bool isHexDigit(uint ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// One value: C escapes for control characters, \x and the UTF-16 code unit in lower-case hex
// for everything from 0x7f on, and a hex digit right after such an escape escaped as well,
// since a reader would take it for part of the number. Quoted when it holds ';', ',' or '=',
// or begins or ends with a space.
void appendEscapedString(const QString &text, QByteArray &out)
{
    const int start = out.size();
    bool needsQuotes = false;
    bool escapeNextIfHex = false;
    for (const QChar c : text) {
        const uint ch = c.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        if (escapeNextIfHex && isHexDigit(ch)) {
            out += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeNextIfHex = false;
        switch (ch) {
        case '\0': out += "\\0"; escapeNextIfHex = true; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"':
        case '\\':
            out += '\\';
            out += char(ch);
            break;
        default:
            if (ch <= 0x1F || ch >= 0x7F) {
                out += "\\x" + QByteArray::number(ch, 16);
                escapeNextIfHex = true;
            } else {
                out += char(ch);
            }
        }
    }
    if (needsQuotes || (start < out.size() && (out.at(start) == ' ' || out.at(out.size() - 1) == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

// A value as the settings class spells it before escaping: text, numbers and booleans as
// text (a leading '@' doubled, text with a NUL as @String(...)), other types as @Type(...).
QString variantText(const QVariant &value)
{
    QString text;
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return QStringLiteral("@Invalid()");
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return QLatin1String("@ByteArray(") + QString::fromLatin1(bytes.constData(), bytes.size()) + ')';
    }
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Double:
        text = value.toString();
        // A NUL would otherwise end the text for a C reader.
        if (text.contains(QChar(0)))
            return QLatin1String("@String(") + text + ')';
        if (text.startsWith('@'))
            text.prepend('@');
        return text;
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        return QStringLiteral("@Rect(%1 %2 %3 %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return QStringLiteral("@Size(%1 %2)").arg(s.width()).arg(s.height());
    }
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return QStringLiteral("@Point(%1 %2)").arg(p.x()).arg(p.y());
    }
    default: {
        const bool dateTime = value.userType() == QMetaType::QDateTime;
        QByteArray bytes;
        {
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            stream << value;
        }
        return QLatin1String(dateTime ? "@DateTime(" : "@Variant(")
               + QString::fromLatin1(bytes.constData(), bytes.size()) + ')';
    }
    }
}

void appendValue(const QVariant &value, QByteArray &out)
{
    // A list of one element is written as one value of type list, so that it reads back
    // as a list and not as its element.
    const bool list = value.userType() == QMetaType::QStringList
                      || (value.userType() == QMetaType::QVariantList && value.toList().size() != 1);
    if (!list) {
        appendEscapedString(variantText(value), out);
        return;
    }
    const QVariantList items = value.toList();
    if (items.isEmpty()) {
        out += "@Invalid()";
        return;
    }
    for (int i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += ", ";
        appendEscapedString(variantText(items.at(i)), out);
    }
}

// ---- reading ----------------------------------------------------------------------------

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// The next logical line from `pos`: leading white space and comment lines skipped; a
// backslash joins the next physical line; line breaks inside quotes belong to the line.
// Sets `equals` to the first '=' outside quotes, or -1.
bool nextLine(const QByteArray &data, int &pos, int &lineStart, int &lineLen, int &equals)
{
    const int size = data.size();
    bool inQuotes = false;
    equals = -1;
    lineStart = pos;
    while (lineStart < size && isSpace(data.at(lineStart)))
        ++lineStart;

    int i = lineStart;
    while (i < size) {
        const char ch = data.at(i++);
        if (ch == '=') {
            if (!inQuotes && equals == -1)
                equals = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            if (i == lineStart + 1) {
                ++lineStart;
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (ch == '\\') {
            if (i < size) {
                const char next = data.at(i++);
                if (i < size) {
                    const char after = data.at(i);
                    if ((next == '\n' && after == '\r') || (next == '\r' && after == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (ch == ';') {
            if (i == lineStart + 1) {
                while (i < size && data.at(i) != '\n' && data.at(i) != '\r')
                    ++i;
                while (i < size && isSpace(data.at(i)))
                    ++i;
                lineStart = i;
            } else if (!inQuotes) {
                --i;
                break;
            }
        }
    }
    pos = i;
    lineLen = i - lineStart;
    return lineLen > 0;
}

class Reader
{
public:
    explicit Reader(bool utf8) : utf8(utf8) {}

    QString decode(const char *bytes, int size) const
    {
        return utf8 ? QString::fromUtf8(bytes, size) : QString::fromLatin1(bytes, size);
    }

    // A group or key name: '\' is '/', %XX and %UXXXX are characters.
    QString unescapedKey(const QByteArray &bytes) const
    {
        const QString raw = decode(bytes.constData(), bytes.size());
        QString key;
        key.reserve(raw.size());
        int i = 0;
        while (i < raw.size()) {
            const QChar ch = raw.at(i);
            if (ch == '\\') {
                key += '/';
                ++i;
                continue;
            }
            if (ch != '%' || i == raw.size() - 1) {
                key += ch;
                ++i;
                continue;
            }
            int digits = 2;
            int first = i + 1;
            if (raw.at(first) == 'U') {
                ++first;
                digits = 4;
            }
            bool ok = first + digits <= raw.size();
            const int code = ok ? raw.mid(first, digits).toLatin1().toInt(&ok, 16) : 0;
            if (!ok) {
                key += '%';
                ++i;
                continue;
            }
            key += QChar(ushort(code));
            i = first + digits;
        }
        return key;
    }

    // One value: a single text, or a list when it holds a ',' outside quotes. Returns true
    // for a list, whose elements are in `list`.
    bool unescapedValue(const QByteArray &data, int from, int to, QString &text, QStringList &list) const;

private:
    bool utf8;
};

// What reading one value holds while it goes: where it is in the line, the element read so
// far and the elements before it.
struct ValueScan
{
    const Reader &reader;
    const QByteArray &data;
    int i;
    const int to;
    QString &text;
    QStringList &list;
    bool isList = false;
    bool inQuotes = false;
    // The element has had a quote: its spaces are its own.
    bool quoted = false;
    // Spaces at the end of an unquoted element go, except those before this position in
    // `text`, which an escape or a quote produced.
    int chopLimit = 0;
    // A value that ends inside an escape keeps its trailing spaces.
    bool endsInEscape = false;
};

void skipSpaces(ValueScan &scan)
{
    while (scan.i < scan.to && (scan.data.at(scan.i) == ' ' || scan.data.at(scan.i) == '\t'))
        ++scan.i;
}

void chopTrailingSpaces(ValueScan &scan)
{
    int n = scan.text.size() - 1;
    while (n >= scan.chopLimit && (scan.text.at(n) == ' ' || scan.text.at(n) == '\t'))
        scan.text.truncate(n--);
}

// What a one-character escape such as \n stands for; 0 when `code` is none (none stands for
// a NUL).
char simpleEscape(char code)
{
    static const char simpleEscapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                            {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'"', '"'},
                                            {'?', '?'}, {'\'', '\''}, {'\\', '\\'}};
    for (const auto &escape : simpleEscapes) {
        if (code == escape[0])
            return escape[1];
    }
    return 0;
}

// Digits of a \x (base 16) or \0 (base 8) escape, as many as follow, after those in `value`.
void numericEscape(ValueScan &scan, uint value, int base)
{
    while (scan.i < scan.to) {
        const char c = scan.data.at(scan.i);
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0 || digit >= base)
            break;
        value = value * base + uint(digit);
        ++scan.i;
    }
    scan.text += QChar(ushort(value));
}

// A backslash and what follows it. What it makes is kept whole, spaces too.
void readEscape(ValueScan &scan)
{
    ++scan.i;
    if (scan.i >= scan.to) {
        scan.endsInEscape = true;
        return;
    }
    const char code = scan.data.at(scan.i++);
    if (const char simple = simpleEscape(code)) {
        scan.text += QLatin1Char(simple);
    } else if (code == 'x') {
        if (scan.i >= scan.to) {
            scan.endsInEscape = true;
            return;
        }
        if (isHexDigit(uchar(scan.data.at(scan.i))))
            numericEscape(scan, 0, 16);
    } else if (code >= '0' && code <= '7') {
        numericEscape(scan, uint(code - '0'), 8);
    } else if (code == '\n' || code == '\r') {
        // A continued line: the break goes, whichever of \n, \r, \r\n, \n\r it is.
        if (scan.i < scan.to) {
            const char next = scan.data.at(scan.i);
            if ((next == '\n' || next == '\r') && next != code)
                ++scan.i;
        }
    }
    // Any other escaped character is dropped.
    scan.chopLimit = scan.text.size();
}

// A quote opens or closes quoted text; spaces after a closing one go.
void readQuote(ValueScan &scan)
{
    ++scan.i;
    scan.quoted = true;
    scan.inQuotes = !scan.inQuotes;
    if (!scan.inQuotes) {
        skipSpaces(scan);
        scan.chopLimit = scan.text.size();
    }
}

// A ',' outside quotes ends one element of a list and starts the next.
void endElement(ValueScan &scan)
{
    if (!scan.quoted)
        chopTrailingSpaces(scan);
    scan.isList = true;
    scan.list.append(scan.text);
    scan.text.clear();
    scan.quoted = false;
    ++scan.i;
    skipSpaces(scan);
    scan.chopLimit = 0;
}

// Text as it stands, up to the next byte that means something: a backslash, a quote or a ','.
void readPlain(ValueScan &scan)
{
    int j = scan.i + 1;
    while (j < scan.to && scan.data.at(j) != '\\' && scan.data.at(j) != '"' && scan.data.at(j) != ',')
        ++j;
    scan.text += scan.reader.decode(scan.data.constData() + scan.i, j - scan.i);
    scan.i = j;
}

// The last element: its trailing spaces as they should be, and into the list if there is one.
void endValue(ValueScan &scan)
{
    if (!scan.endsInEscape && !scan.quoted)
        chopTrailingSpaces(scan);
    if (scan.isList)
        scan.list.append(scan.text);
}

bool Reader::unescapedValue(const QByteArray &data, int from, int to, QString &text, QStringList &list) const
{
    ValueScan scan{*this, data, from, to, text, list};
    skipSpaces(scan);
    scan.chopLimit = text.size();
    while (scan.i < to && !scan.endsInEscape) {
        const char ch = data.at(scan.i);
        if (ch == '\\')
            readEscape(scan);
        else if (ch == '"')
            readQuote(scan);
        else if (ch == ',' && !scan.inQuotes)
            endElement(scan);
        else
            readPlain(scan);
    }
    endValue(scan);
    return scan.isList;
}

// The arguments of @Rect(...) and its kind: split at each space, and at each ')' too,
// which ends an argument without starting a new one.
QStringList splitArguments(const QString &text, int open)
{
    QStringList arguments;
    QString argument;
    for (int i = open + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == ')') {
            arguments.append(argument);
        } else if (c == ' ') {
            arguments.append(argument);
            argument.clear();
        } else {
            argument += c;
        }
    }
    return arguments;
}

// The value a stored text stands for: @Type(...) forms as their types, "@@" as "@".
QVariant textVariant(const QString &text)
{
    if (!text.startsWith('@'))
        return text;
    if (text.endsWith(')')) {
        if (text.startsWith(QLatin1String("@ByteArray(")))
            return text.mid(11, text.size() - 12).toLatin1();
        if (text.startsWith(QLatin1String("@String(")))
            return text.mid(8, text.size() - 9);
        const bool dateTime = text.startsWith(QLatin1String("@DateTime("));
        if (dateTime || text.startsWith(QLatin1String("@Variant("))) {
            QByteArray bytes = text.mid(dateTime ? 10 : 9).toLatin1();
            QDataStream stream(&bytes, QIODevice::ReadOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            QVariant value;
            stream >> value;
            return value;
        }
        if (text.startsWith(QLatin1String("@Rect("))) {
            const QStringList args = splitArguments(text, 5);
            if (args.size() == 4)
                return QRect(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt());
        } else if (text.startsWith(QLatin1String("@Size("))) {
            const QStringList args = splitArguments(text, 5);
            if (args.size() == 2)
                return QSize(args[0].toInt(), args[1].toInt());
        } else if (text.startsWith(QLatin1String("@Point("))) {
            const QStringList args = splitArguments(text, 6);
            if (args.size() == 2)
                return QPoint(args[0].toInt(), args[1].toInt());
        } else if (text == QLatin1String("@Invalid()")) {
            return QVariant();
        }
    }
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    return text;
}

QVariant listVariant(const QStringList &texts)
{
    QStringList plain = texts;
    for (QString &text : plain) {
        if (!text.startsWith('@'))
            continue;
        if (text.startsWith(QLatin1String("@@"))) {
            text.remove(0, 1);
            continue;
        }
        // One element of another type makes the whole list a list of values.
        QVariantList values;
        for (const QString &each : texts)
            values.append(textVariant(each));
        return values;
    }
    return plain;
}

bool isUtf8(const QByteArray &bytes)
{
    // Invalid sequences become U+FFFD and do not survive the way back.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Wired to QSettings; it reads and writes whole files.
bool readDevice(QIODevice &device, QSettings::SettingsMap &map)
{
    map = IniText::read(device.readAll());
    // A line it cannot make sense of is skipped, as Qt does; the rest is kept.
    return true;
}

bool writeDevice(QIODevice &device, const QSettings::SettingsMap &map)
{
    const QByteArray text = IniText::write(map);
    return device.write(text) == text.size();
}

QSettings::Format agentFormat()
{
    static const QSettings::Format format = QSettings::registerFormat("ini", readDevice, writeDevice, KeyCase);
    return format;
}

} // namespace

namespace IniText {

QByteArray write(const Map &map)
{
    // Groups in order of their names, keys within a group in order of theirs.
    QMap<QString, QMap<QString, QVariant>> groups;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const int slash = it.key().indexOf('/');
        if (slash < 0)
            groups[QString()][it.key()] = it.value();
        else
            groups[it.key().left(slash)][it.key().mid(slash + 1)] = it.value();
    }

    QByteArray text;
    for (auto group = groups.constBegin(); group != groups.constEnd(); ++group) {
        if (group != groups.constBegin())
            text += Eol;
        QByteArray name;
        appendEscapedKey(group.key(), name);
        if (name.isEmpty())
            text += "[General]";
        else if (qstricmp(name.constData(), "general") == 0)
            text += "[%General]";
        else
            text += '[' + name + ']';
        text += Eol;
        for (auto key = group->constBegin(); key != group->constEnd(); ++key) {
            appendEscapedKey(key.key(), text);
            text += '=';
            appendValue(key.value(), text);
            text += Eol;
        }
    }
    return text;
}

Map read(const QByteArray &file)
{
    QByteArray data = file;
    // A byte order mark is what some editors put before UTF-8.
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    const Reader reader(isUtf8(data));

    Map map;
    QString group; // with its trailing '/', empty in [General]
    int pos = 0;
    int lineStart = 0;
    int lineLen = 0;
    int equals = -1;
    while (nextLine(data, pos, lineStart, lineLen, equals)) {
        if (data.at(lineStart) == '[') {
            int close = data.indexOf(']', lineStart);
            if (close < 0 || close >= lineStart + lineLen)
                close = lineStart + lineLen;
            const QByteArray name = data.mid(lineStart + 1, close - lineStart - 1).trimmed();
            if (qstricmp(name.constData(), "general") == 0) {
                group.clear();
            } else {
                group = qstricmp(name.constData(), "%general") == 0 ? QString::fromLatin1(name.mid(1))
                                                                    : reader.unescapedKey(name);
                group += '/';
            }
            continue;
        }
        if (equals < 0)
            continue;

        int keyEnd = equals;
        while (keyEnd > lineStart && (data.at(keyEnd - 1) == ' ' || data.at(keyEnd - 1) == '\t'))
            --keyEnd;
        const QString key = group + reader.unescapedKey(data.mid(lineStart, keyEnd - lineStart));
        QString text;
        QStringList list;
        if (reader.unescapedValue(data, equals + 1, lineStart + lineLen, text, list))
            map.insert(key, listVariant(list));
        else
            map.insert(key, textVariant(text));
    }
    return map;
}

QVariant value(const Map &map, const QString &key)
{
    const auto exact = map.constFind(key);
    if (exact != map.constEnd() || KeyCase == Qt::CaseSensitive)
        return exact != map.constEnd() ? *exact : QVariant();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (it.key().compare(key, Qt::CaseInsensitive) == 0)
            return *it;
    }
    return QVariant();
}

void set(Map &map, const QString &key, const QVariant &value)
{
    if (KeyCase == Qt::CaseInsensitive) {
        for (auto it = map.begin(); it != map.end();) {
            if (it.key().compare(key, Qt::CaseInsensitive) == 0)
                it = map.erase(it);
            else
                ++it;
        }
    }
    if (value.isValid())
        map.insert(key, value);
    else
        map.remove(key);
}

} // namespace IniText

IniFile::IniFile(const QString &path) : QSettings(path, agentFormat()) {}

IniText::Map ReadIniFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return IniText::Map();
    return IniText::read(file.readAll());
}

bool EditIniFile(const QString &path, const std::function<void(IniText::Map &)> &edit)
{
    // The name the settings class gives its lock: the file's absolute path and ".lock".
    QLockFile lock(QFileInfo(path).absoluteFilePath() + QLatin1String(".lock"));
    if (!lock.lock())
        return false;
    QFile file(path);
    IniText::Map map;
    if (file.exists()) {
        // A file that cannot be read would be saved with only the keys of this change.
        if (!file.open(QIODevice::ReadOnly))
            return false;
        map = IniText::read(file.readAll());
        file.close();
    }
    const IniText::Map before = map;
    edit(map);
    if (map == before)
        return true;
    QSaveFile save(path);
    if (!save.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = IniText::write(map);
    if (save.write(text) != text.size()) {
        save.cancelWriting();
        return false;
    }
    return save.commit();
}

bool ReplaceIniFile(const QString &path, const IniText::Map &map)
{
    return ReplaceFileAtomically(path, IniText::write(map));
}
