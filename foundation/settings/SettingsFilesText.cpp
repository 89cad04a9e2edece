#include "foundation/settings/SettingsFilesText.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

namespace holvex::file_system {

namespace {

bool isLineBreak(char character)
{
    return character == '\n' || character == '\r';
}

bool isBlank(char character)
{
    return character == ' ' || character == '\t' || isLineBreak(character);
}

/// One line as the settings class reads it: from its first character to its end, which is a line
/// break outside quotes (a backslash carries the line over one) or a ";" outside quotes.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t equals = std::string_view::npos;
};

/// The next line from `position` on, skipping blanks and comment lines; false at the end.
bool nextLine(std::string_view text, std::size_t& position, Line& line)
{
    std::size_t begin = position;
    while (begin < text.size() && isBlank(text[begin])) {
        ++begin;
    }
    bool quoted = false;
    std::size_t equals = std::string_view::npos;
    std::size_t at = begin;
    while (at < text.size()) {
        const char character = text[at++];
        if (character == '=') {
            if (!quoted && equals == std::string_view::npos) {
                equals = at - 1;
            }
        } else if (isLineBreak(character)) {
            if (at == begin + 1) {
                ++begin;
            } else if (!quoted) {
                --at;
                break;
            }
        } else if (character == '\\') {
            if (at < text.size()) {
                const char escaped = text[at++];
                if (at < text.size() && isLineBreak(escaped) && isLineBreak(text[at]) && text[at] != escaped) {
                    ++at;
                }
            }
        } else if (character == '"') {
            quoted = !quoted;
        } else if (character == ';') {
            if (at == begin + 1) {
                while (at < text.size() && !isLineBreak(text[at])) {
                    ++at;
                }
                begin = at;
            } else if (!quoted) {
                --at;
                break;
            }
        }
    }
    position = at;
    line = {begin, at, equals};
    return at > begin;
}

/// A key or group name as the settings class reads it: "\" is "/", "%XX" and "%UXXXX" are the
/// character of that number, every other byte the character of its value.
QString unescapedName(std::string_view name)
{
    QString result;
    std::size_t at = 0;
    while (at < name.size()) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte == '\\') {
            result += QLatin1Char('/');
            ++at;
            continue;
        }
        if (byte != '%' || at + 1 == name.size()) {
            result += QLatin1Char(static_cast<char>(byte));
            ++at;
            continue;
        }
        const bool wide = name[at + 1] == 'U';
        const std::size_t first = at + (wide ? 2 : 1);
        const std::size_t digits = wide ? 4 : 2;
        unsigned value = 0;
        const char* const end = name.data() + std::min(first + digits, name.size());
        const bool number =
            first + digits <= name.size() && std::from_chars(name.data() + first, end, value, 16).ptr == end;
        if (!number) {
            result += QLatin1Char('%');
            ++at;
            continue;
        }
        result += QChar(static_cast<char16_t>(value));
        at = first + digits;
    }
    return result;
}

/// A key name as the settings class writes it.
std::string escapedName(const QString& name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    for (const QChar character : name) {
        const char16_t unit = character.unicode();
        if (unit == '/') {
            result += '\\';
        } else if ((unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') || (unit >= '0' && unit <= '9')
                   || unit == '_' || unit == '-' || unit == '.') {
            result += static_cast<char>(unit);
        } else if (unit <= 0xFF) {
            result += '%';
            result += digits[unit / 16];
            result += digits[unit % 16];
        } else {
            result += "%U";
            for (int shift = 12; shift >= 0; shift -= 4) {
                result += digits[(unit >> shift) & 0xF];
            }
        }
    }
    return result;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase)
{
    return text.size() == lowerCase.size()
           && std::equal(text.begin(), text.end(), lowerCase.begin(), [](char one, char other) {
                  return (one >= 'A' && one <= 'Z' ? static_cast<char>(one - 'A' + 'a') : one) == other;
              });
}

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char character) { return isBlank(character) || character == '\v' || character == '\f'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// A group header or a key's line of the text.
struct Entry {
    bool header = false;
    Line line;
    /// A header's prefix of the keys below it ("" for the top level, else the group and "/"); a
    /// key's whole name.
    QString name;
    /// The header that a key stands under: an index into the entries, or none at the top.
    std::size_t block = std::string_view::npos;
};

constexpr std::size_t topBlock = std::string_view::npos;

/// Where the text's lines start: after a UTF-8 byte order mark, which the settings class skips.
std::size_t textStart(std::string_view text)
{
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

std::vector<Entry> entriesOf(std::string_view text)
{
    std::vector<Entry> entries;
    std::size_t position = textStart(text);
    QString prefix;
    std::size_t block = topBlock;
    for (Line line; nextLine(text, position, line);) {
        if (text[line.begin] == '[') {
            const std::string_view inside = text.substr(line.begin + 1, line.end - line.begin - 1);
            const std::string_view group = trimmed(inside.substr(0, inside.find(']')));
            if (equalsIgnoringCase(group, "general")) {
                prefix.clear();
            } else if (equalsIgnoringCase(group, "%general")) {
                prefix = QString::fromLatin1(group.data() + 1, static_cast<int>(group.size() - 1)) + QLatin1Char('/');
            } else {
                prefix = unescapedName(group) + QLatin1Char('/');
            }
            block = entries.size();
            entries.push_back({true, line, prefix, topBlock});
        } else if (line.equals != std::string_view::npos) {
            std::size_t keyEnd = line.equals;
            while (keyEnd > line.begin && (text[keyEnd - 1] == ' ' || text[keyEnd - 1] == '\t')) {
                --keyEnd;
            }
            entries.push_back(
                {false, line, prefix + unescapedName(text.substr(line.begin, keyEnd - line.begin)), block});
        }
    }
    return entries;
}

/// Where the physical line that holds `at` starts.
std::size_t lineStartOf(std::string_view text, std::size_t at)
{
    while (at > 0 && !isLineBreak(text[at - 1])) {
        --at;
    }
    return at;
}

/// Where the next physical line starts after `at` (the text's end when there is none).
std::size_t nextLineStartAfter(std::string_view text, std::size_t at)
{
    while (at < text.size() && !isLineBreak(text[at])) {
        ++at;
    }
    if (at < text.size()) {
        at += text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    }
    return at;
}

/// The group a new key goes into, as the settings class files it: its first part.
QString prefixOf(const QString& key)
{
    const int slash = key.indexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : key.left(slash + 1);
}

struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

/// What the settings class wrote: each key to set with its value, in the order written, and the
/// header line of each group.
struct RenderedText {
    std::vector<std::pair<QString, std::string>> values;
    std::map<QString, std::string> headers;
};

RenderedText renderedTextOf(std::string_view rendered)
{
    RenderedText result;
    for (const Entry& entry : entriesOf(rendered)) {
        const std::string_view text = rendered.substr(entry.line.begin, entry.line.end - entry.line.begin);
        if (entry.header) {
            result.headers.emplace(entry.name, std::string(text));
        } else {
            result.values.emplace_back(entry.name, std::string(text.substr(entry.line.equals - entry.line.begin + 1)));
        }
    }
    return result;
}

/// The base text as the splice reads it, with the edits made to it so far.
struct Splice {
    std::string_view base;
    std::vector<Entry> entries;
    std::string lineEnd;
    /// The last line of each key of the base: an index into the entries.
    std::map<QString, std::size_t> lastLineOf;
    /// Whether each entry's line stays in the text.
    std::vector<bool> kept;
    std::vector<Edit> edits;
};

Splice spliceOf(std::string_view base)
{
    Splice splice;
    splice.base = base;
    splice.entries = entriesOf(base);
    const std::size_t newline = base.find('\n');
    splice.lineEnd = newline != std::string_view::npos && newline > 0 && base[newline - 1] == '\r' ? "\r\n" : "\n";
    splice.kept.assign(splice.entries.size(), true);
    for (std::size_t index = 0; index < splice.entries.size(); ++index) {
        if (!splice.entries[index].header) {
            splice.lastLineOf[splice.entries[index].name] = index;
        }
    }
    return splice;
}

/// Keys the base has: the value of a key set is written over on its last line, its other lines and
/// every line of a key removed go.
void editKeysOfBase(Splice& splice, const RenderedText& rendered, const std::set<QString>& removed)
{
    const std::string_view base = splice.base;
    std::map<QString, const std::string*> valueOf;
    for (const auto& [key, value] : rendered.values) {
        valueOf[key] = &value;
    }
    for (std::size_t index = 0; index < splice.entries.size(); ++index) {
        const Entry& entry = splice.entries[index];
        if (entry.header) {
            continue;
        }
        const auto value = valueOf.find(entry.name);
        const bool set = value != valueOf.end();
        if (set && splice.lastLineOf.at(entry.name) == index) {
            // The value is written over; the key keeps its spelling, the line its blanks and comment.
            const auto blank = [&base](std::size_t at) { return base[at] == ' ' || base[at] == '\t'; };
            std::size_t valueBegin = entry.line.equals + 1;
            std::size_t valueEnd = entry.line.end;
            while (valueBegin < valueEnd && blank(valueBegin)) {
                ++valueBegin;
            }
            while (valueEnd > valueBegin && blank(valueEnd - 1)) {
                --valueEnd;
            }
            splice.edits.push_back({valueBegin, valueEnd, *value->second});
        } else if (set || removed.count(entry.name) > 0) {
            splice.kept[index] = false;
            splice.edits.push_back({lineStartOf(base, entry.line.begin), nextLineStartAfter(base, entry.line.end), {}});
        }
    }
}

/// The last block of the base that holds each group (by its prefix): a header's index, `topBlock`
/// for the top level. A group the base does not have is not there.
std::map<QString, std::size_t> lastBlocksOf(const std::vector<Entry>& entries)
{
    std::map<QString, std::size_t> blocks;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Entry& entry = entries[index];
        if (entry.header) {
            blocks[entry.name] = index;
        } else if (entry.block == topBlock) {
            blocks[QString()] = topBlock;
        }
    }
    return blocks;
}

/// Where new keys of each block go: after the block's last key kept, else after its header, else
/// (the top level with no key kept) before its first key. Found in one pass, so that a change
/// adding many keys to a long file takes time in proportion to both, not to their product.
std::map<std::size_t, std::size_t> insertionPointsOf(const Splice& splice)
{
    const std::vector<Entry>& entries = splice.entries;
    std::map<std::size_t, std::size_t> lastKept;
    std::size_t firstTopKey = entries.size();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Entry& entry = entries[index];
        if (entry.header) {
            continue;
        }
        if (entry.block == topBlock && firstTopKey == entries.size()) {
            firstTopKey = index;
        }
        if (splice.kept[index]) {
            lastKept[entry.block] = index;
        }
    }
    std::map<std::size_t, std::size_t> points;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (entries[index].header) {
            points[index] = nextLineStartAfter(splice.base, entries[index].line.end);
        }
    }
    if (firstTopKey < entries.size()) {
        points[topBlock] = lineStartOf(splice.base, entries[firstTopKey].line.begin);
    }
    for (const auto& [block, anchor] : lastKept) {
        points[block] = nextLineStartAfter(splice.base, entries[anchor].line.end);
    }
    return points;
}

/// The groups that the base does not have, in the order written, with the lines of their keys.
struct NewGroups {
    std::vector<QString> order;
    std::map<QString, std::string> lines;
};

/// New keys go after the last key kept in the last block of their group, in the order written;
/// answers those of the groups the base does not have.
NewGroups insertNewKeys(Splice& splice, const RenderedText& rendered)
{
    std::map<std::size_t, std::string> insertions;
    NewGroups newGroups;
    const std::map<QString, std::size_t> lastBlocks = lastBlocksOf(splice.entries);
    const std::map<std::size_t, std::size_t> insertionPoints = insertionPointsOf(splice);
    for (const auto& [key, value] : rendered.values) {
        if (splice.lastLineOf.count(key) > 0) {
            continue;
        }
        const QString prefix = prefixOf(key);
        const std::string line = escapedName(key.mid(prefix.size())) + "=" + value + splice.lineEnd;
        const auto block = lastBlocks.find(prefix);
        if (block == lastBlocks.end()) {
            if (newGroups.lines.count(prefix) == 0) {
                newGroups.order.push_back(prefix);
            }
            newGroups.lines[prefix] += line;
            continue;
        }
        insertions[insertionPoints.at(block->second)] += line;
    }
    for (auto& [at, text] : insertions) {
        splice.edits.push_back({at, at, std::move(text)});
    }
    return newGroups;
}

/// Groups the base does not have: the top level's first, as the settings class writes it, the
/// others at the end, each after a blank line.
void addNewGroups(Splice& splice, const NewGroups& newGroups, const std::map<QString, std::string>& headers)
{
    const std::string_view base = splice.base;
    const std::string& lineEnd = splice.lineEnd;
    const bool baseHasText = std::any_of(base.begin() + static_cast<std::ptrdiff_t>(textStart(base)), base.end(),
                                         [](char character) { return !isBlank(character); });
    bool textBefore = baseHasText;
    std::string appended;
    for (const QString& prefix : newGroups.order) {
        const auto header = headers.find(prefix);
        const std::string headerLine = header != headers.end() ? header->second : "[General]";
        const std::string group = headerLine + lineEnd + newGroups.lines.at(prefix);
        if (prefix.isEmpty()) {
            splice.edits.push_back({textStart(base), textStart(base), group + (baseHasText ? lineEnd : "")});
            textBefore = true;
            continue;
        }
        appended += (textBefore ? lineEnd : "") + group;
        textBefore = true;
    }
    if (!appended.empty()) {
        splice.edits.push_back({base.size(), base.size(), std::move(appended)});
    }
}

/// The base with the edits applied in the order of the text; at one place an insertion comes before
/// a removal.
std::string editedText(Splice& splice, std::size_t renderedSize)
{
    const std::string_view base = splice.base;
    std::vector<Edit>& edits = splice.edits;
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& one, const Edit& other) {
        return one.begin != other.begin ? one.begin < other.begin : one.end < other.end;
    });
    std::string result;
    result.reserve(base.size() + renderedSize);
    std::size_t copied = 0;
    for (const Edit& edit : edits) {
        result.append(base.substr(copied, edit.begin - copied));
        // New lines start on a line of their own, also after a last line without a line break.
        if (edit.begin == edit.end && result.size() > textStart(base) && !isLineBreak(result.back())) {
            result += splice.lineEnd;
        }
        result += edit.text;
        copied = edit.end;
    }
    result.append(base.substr(copied));
    return result;
}

} // namespace

std::string spliceSettingsText(std::string_view base, std::string_view rendered, const std::set<QString>& removed)
{
    Splice splice = spliceOf(base);
    const RenderedText written = renderedTextOf(rendered);
    editKeysOfBase(splice, written, removed);
    const NewGroups newGroups = insertNewKeys(splice, written);
    addNewGroups(splice, newGroups, written.headers);
    return editedText(splice, rendered.size());
}

bool holdsSettingsKey(std::string_view text)
{
    const std::vector<Entry> entries = entriesOf(text);
    return std::any_of(entries.begin(), entries.end(), [text](const Entry& entry) {
        return !entry.header && !trimmed(text.substr(entry.line.begin, entry.line.equals - entry.line.begin)).empty();
    });
}

} // namespace holvex::file_system
