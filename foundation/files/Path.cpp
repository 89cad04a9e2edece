/*
 * Builds and takes apart path texts and words the errors of file operations; nothing here opens or
 * changes a file. The error constructors differ only in the prefix they hand to errorMessage. The
 * "/" operators all end in join, and since join returns a Path, the constructor's check for empty
 * text covers their results too. Poco splits and appends paths by the platform's syntax, while Qt
 * supplies the separator, the cleaning and the pattern matching.
 */
#include "foundation/files/Path.h"

#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <QDir>
#include <QRegularExpression>
#include <QString>

#include <algorithm>

namespace holvex::file_system {
namespace {

std::string errorMessage(const char* prefix, const std::string& path, const std::string& reason)
{
    std::string message = prefix + path + "'.";
    if (!reason.empty()) {
        message += "\nSpecific Reason: " + reason;
    }
    return message;
}

// Each prefix ends with the opening quote that errorMessage closes after the path, so a reworded
// prefix must keep it.
constexpr const char* filePrefix = "Failed performing an operation upon the file '";
constexpr const char* directoryPrefix = "Failed performing an operation upon the directory '";
constexpr const char* pathPrefix = "Failed performing an operation upon the path '";
constexpr const char* attributePrefix = "Failed setting flag on file '";

Path join(const Path& left, std::string_view right)
{
    // Made a Path only for its check: an empty right side throws PathError before anything is
    // joined.
    const Path rightPath{std::string(right)};
    std::string text = left.text();
    text += nativeSeparator();
    text += rightPath.text();
    return Path(std::move(text));
}

} // namespace

FileError::FileError(const std::string& path, const std::string& reason)
    : TracedError(errorMessage(filePrefix, path, reason))
{
}
// The cause goes to TracedError as an object; its text is not merged into the message built here.
FileError::FileError(const std::string& path, const std::string& reason, const std::exception& rootException)
    : TracedError(rootException, errorMessage(filePrefix, path, reason))
{
}
DirectoryError::DirectoryError(const std::string& path, const std::string& reason)
    : TracedError(errorMessage(directoryPrefix, path, reason))
{
}
DirectoryError::DirectoryError(const std::string& path, const std::string& reason, const std::exception& rootException)
    : TracedError(rootException, errorMessage(directoryPrefix, path, reason))
{
}
PathError::PathError(const std::string& path, const std::string& reason)
    : TracedError(errorMessage(pathPrefix, path, reason))
{
}
AttributeError::AttributeError(const std::string& path, const std::string& reason)
    : TracedError(errorMessage(attributePrefix, path, reason))
{
}

Path::Path(std::string text) : text_(std::move(text))
{
    // Tests the member, because the parameter has already been moved from.
    if (text_.empty()) {
        throw PathError(text_, "The path cannot be empty.");
    }
}

char nativeSeparator() { return QDir::separator().toLatin1(); }

Path operator/(const Path& left, const Path& right) { return join(left, right.text()); }
Path operator/(const Path& left, const std::string& right) { return join(left, right); }
// A null pointer becomes empty text, so it ends in join's PathError instead of undefined
// behaviour.
Path operator/(const Path& left, const char* right) { return join(left, right == nullptr ? "" : right); }
Path operator/(const Path& left, std::string_view right) { return join(left, right); }

Path normalisePath(const std::string& path)
{
    // A relative path is resolved against the process's current directory, so the result changes
    // with it; an empty text yields that directory, not a PathError. Cleaning works on text alone:
    // "/Data/Link/../App/" becomes "/data/app", even if "Link" is a symbolic link.
    const QString absolute = QDir(QString::fromStdString(path)).absolutePath();
    const QString clean = QDir::cleanPath(absolute);
    return Path(fundamentals::toLower(clean.toStdString()));
}

std::string appendPath(const std::string& base, const std::string& name)
{
    Poco::Path result(base, Poco::Path::PATH_NATIVE);
    // Without a trailing separator, "logs" parses as a file name; as a directory it gives
    // "logs/a.txt" for the name "a.txt" where "/" is native.
    result.makeDirectory();
    result.append(Poco::Path(name, Poco::Path::PATH_NATIVE));
    return result.toString(Poco::Path::PATH_NATIVE);
}

std::string appendPath(const std::string& base, const char* name) { return appendPath(base, std::string(name)); }

std::string fileNameFromPath(const std::string& path)
{
    try {
        return Poco::Path(path, Poco::Path::PATH_NATIVE).getFileName();
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Could not get filename from path: '{}.", path);
        return {};
    }
}

std::string directoryFromPath(const std::string& path)
{
    try {
        // A bare name such as "a.txt" also gives an empty text, with nothing logged, so an empty
        // result alone does not prove failure.
        return Poco::Path(path, Poco::Path::PATH_NATIVE).parent().toString(Poco::Path::PATH_NATIVE);
    } catch (const Poco::Exception& exception) {
        logging::logError(exception, "Could not get directory from path: '{}.", path);
        return {};
    }
}

std::string expandEnvironmentVariables(const std::string& pattern)
{
    // One left-to-right pass over the pattern: the output is built from the pattern's own text and
    // the values, so a value that happens to contain a reference is never expanded in turn.
    static const QRegularExpression reference(QStringLiteral("\\%([A-Z0-9_a-z]+)\\%"));
    const QString input = QString::fromStdString(pattern);
    std::string result;
    // Counts UTF-16 units of the QString, as the match offsets do; it must not index the UTF-8
    // pattern. With A=1 and B unset, "%A%x%B%" matches at 0 to 3 and 4 to 7, giving "1", "x" and
    // the untouched "%B%".
    int copiedUpTo = 0;
    QRegularExpressionMatchIterator matches = reference.globalMatch(input);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const std::string whole = match.captured(0).toStdString();
        const std::string name = match.captured(match.lastCapturedIndex()).toStdString();
        // The default makes an unset variable look like an empty one instead of throwing.
        const std::string value = Poco::Environment::get(name, "");
        result += input.mid(copiedUpTo, match.capturedStart(0) - copiedUpTo).toStdString();
        if (value.empty()) {
            logging::logWarning("The supplied path pattern, {} ({}), did not expand to an environment variable.",
                                whole, name);
            result += whole;
        } else {
            result += value;
        }
        copiedUpTo = match.capturedEnd(0);
    }
    // Adds the text after the last reference, or the whole pattern when nothing matched.
    result += input.mid(copiedUpTo).toStdString();
    return result;
}

std::string toNativeSeparators(const std::string& path)
{
    std::string result = path;
    // Where "/" is native this changes nothing; backslashes are never converted.
    std::replace(result.begin(), result.end(), '/', nativeSeparator());
    return result;
}

} // namespace holvex::file_system
