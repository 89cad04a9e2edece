#pragma once
// Sensitive values in URL texts and form bodies, masked for log lines. Kept apart from URL parsing
// and composing (Url.h) so that the errors of the HTTP layer can mask the texts they quote without
// depending on requests.

#include <functional>
#include <string>
#include <string_view>

namespace holvex::http {

/// Shortens a sensitive value for a log line (holvex::fundamentals::abbreviate); empty: no masking.
using Masking = std::function<std::string(std::string_view)>;

namespace internals {

/// The text with the value of every "key=value" pair of a sensitive key abbreviated, pairs being
/// separated by "&": a form body, or with `inUrl` the query after the first "?" of a URL that did
/// not parse and the matrix parameters of its path before it, as a log line may show it.
std::string maskSensitivePairs(std::string_view text, bool inUrl);

/// The path with the value of every matrix parameter (";key=value" in a segment) of a sensitive
/// key masked: a token may travel in a path as well as in a query.
std::string maskPathParameters(std::string_view path, const Masking& masking);

/// The value of a query pair, masked when its key (as it reads decoded, without surrounding blanks
/// and without a "?" that begins it) is sensitive.
std::string maskedIfSensitive(std::string_view key, std::string_view value, const Masking& masking);

/// A query pair as the normal form writes it ("key=value", or the bare key for an empty value) with
/// the value of every sensitive key masked: the pair's own, and that of each further pair that a
/// ";" begins inside its key or value (older forms separate pairs by ";" too; the normal form writes
/// the "=" of such a pair inside a value as "%3D").
std::string maskQueryPair(std::string_view key, std::string_view value, const Masking& masking);

/// Every "%XX" escape decoded; a "%" without two hex digits is kept as it is.
std::string percentDecode(const std::string& text);

} // namespace internals

} // namespace holvex::http
