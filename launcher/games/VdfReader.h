#pragma once
// A small reader of the VDF key-value texts that Steam keeps its library list and app manifests in:
// quoted keys and values, objects in braces, comments, and "#include"/"#base" lines that pull in
// another file. It is lenient: anything that is not a quoted string, a brace or a comment is
// skipped, and only four malformations are errors (std::runtime_error):
//   "Could not find VDF-Header."          the text holds no quote at all
//   "object was opened but not closed."   no opening brace after the header name, or it ends the text
//   "quote was opened but not closed."    a header name, key or value without its closing quote
//   "key declared, but no value"          a comment after a key that ends the text, or nothing that
//                                         can start a value after that comment
// Within one object the first occurrence of an attribute key or a child name wins; objects still
// open when the text ends are dropped; text after the root's closing brace is ignored.
//
// Included files are followed at most maxIncludeDepth deep and never into a file that is already
// being read, so a file that includes itself is an error, not an endless recursion.
//
// What one read builds is bounded, whatever the text: objects nest at most maxNestingDepth deep
// below the root, one read makes at most maxEntries objects and attributes, and the texts it reads
// (the file and those it includes) hold at most maxTotalTextSize bytes in all. Beyond a bound the
// read fails with LimitError, before it has taken more memory than a real Steam file needs.

#include <cstddef>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace sarn::vdf {

/// One object of the tree. The order of the tables carries no meaning.
struct basic_object {
    basic_object() = default;
    explicit basic_object(std::string objectName) : name(std::move(objectName)) {}
    basic_object(const basic_object&) = default;
    basic_object(basic_object&&) noexcept = default;
    basic_object& operator=(const basic_object&) = default;
    basic_object& operator=(basic_object&&) noexcept = default;
    /// Takes the tree apart without recursion, so that any nesting depth is destroyed safely.
    ~basic_object();

    /// The object's key; for the root, the header name.
    std::string name;
    std::unordered_map<std::string, std::string> attributes;
    /// Nested objects, keyed by their own name.
    std::unordered_map<std::string, std::shared_ptr<basic_object>> children;
};

/// How deep "#include"/"#base" files may nest below the text being read.
inline constexpr std::size_t maxIncludeDepth = 16;
/// How deep objects may nest below the root of one text (Steam's own files nest a few levels).
inline constexpr std::size_t maxNestingDepth = 64;
/// How many objects and attributes one read may make, included files counted.
inline constexpr std::size_t maxEntries = 100000;
/// How many bytes of text one read may take in, included files counted.
inline constexpr std::size_t maxTotalTextSize = 16 * 1024 * 1024;

/// A text beyond one of the reader's bounds; the message names the bound.
class LimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads the whole stream and parses it. An empty stream gives an empty object. A stream that cannot
/// report its size (a file that did not open) throws std::length_error; parse errors pass through.
basic_object readObject(std::istream& input);

/// Reads and parses the file. Only a regular file of at most holvex::file_system::maxWholeFileSize
/// bytes is opened (the same for included files): a missing file, a folder, a device, a pipe or a
/// larger file throws std::length_error "The VDF file '<path>' is not a readable file: <reason>."
/// (so nothing blocks on a pipe, reads a device without end or stalls on a huge list).
basic_object readFile(const std::string& path);

/// Parses the text [first, last). Names in "#include"/"#base" values are opened as given (relative
/// names against the current working directory) as readFile opens them; a file already being read or nesting deeper than maxIncludeDepth throws
/// std::runtime_error.
basic_object parseText(const char* first, const char* last);

} // namespace sarn::vdf
