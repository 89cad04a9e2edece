#pragma once
// The text of an INI settings file changed line by line, so that what a change does not touch keeps
// its bytes: other programs' keys, values the settings class would read differently from how they
// were written (a Windows path with single backslashes, a key with a doubled one), comments, lines
// it cannot parse, the order of groups and keys, the line breaks.
//
// The lines are found as the settings class finds them (a quoted value or a line ending in a
// backslash runs on over the line break; ";" starts a comment; "[General]" is the top level). What
// comes out is meant to be parsed again and compared with the values meant: a text the settings
// class reads otherwise than this reading assumed gives other values, and the caller then writes
// the file whole instead.

#include <QString>

#include <set>
#include <string>
#include <string_view>

namespace holvex::file_system {

/// `base` with the changes of one write: each key of `removed` loses its lines; each key that
/// `rendered` holds (a text the settings class wrote holding only the keys to set, in their groups)
/// takes the value written there, in place of the value of its last line in `base` (its other lines
/// go), or, when `base` has none, on a new line after the last key of its group (its group made at
/// the end, the top level's at the start, when `base` has none). New lines end as `base`'s lines end
/// ("\r\n" or "\n"); a new group is written as `rendered` writes it.
std::string spliceSettingsText(std::string_view base, std::string_view rendered, const std::set<QString>& removed);

/// Whether the text holds a line of a key with a name: settings the settings class read from it
/// without a format error hold a key then.
bool holdsSettingsKey(std::string_view text);

} // namespace holvex::file_system
