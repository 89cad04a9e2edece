#include "updater/fetch/WebConfigClient.h"

#include "foundation/TracedError.h"
#include "installation/LauncherFolders.h"
#include "logging/LogTemplate.h"
#include "online/HttpErrors.h"
#include "online/Url.h"
#include "environment/ConfigurationProvider.h"
#include "updater/fetch/ManifestSignature.h"
#include "updater/shared/ComponentChecks.h"
#include "updater/shared/UpdaterProblemReports.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Handler.h>
#include <Poco/JSON/Parser.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace orv::updater_components {

namespace {

namespace updater_shared = holvex::updater_shared;
using holvex::configuration::ConfigurationProvider;
using holvex::error_handling::TracedError;
using holvex::logging::outsideText;
using holvex::updater_metadata::MetadataRetrievalResult;
using Poco::Dynamic::Var;

/// The segments of a path, either separator counting; empty segments and "." are left out.
std::vector<std::string> segments(const std::string& path)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        std::string segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            result.push_back(std::move(segment));
        }
        start = end + 1;
    }
    return result;
}

/// A path a file or link of the component may have: inside its folder and naming something in it
/// (not the folder itself, as "." or "a/./" would).
bool isEntryPath(const std::string& path)
{
    return updater_shared::isContainedRelativePath(path) && !segments(path).empty();
}

bool isSignatureCharacter(char character)
{
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '+' || character == '/' || character == '-' ||
           character == '\n' || character == '\\';
}

/// One member of an object as the manifest's parse collected it: a JSON string (kept as text), any
/// other scalar (empty for null), or an object or array, whose content the updater never reads.
struct Member {
    enum class Kind { String, Scalar, Structured };
    Kind kind = Kind::Scalar;
    std::string text;
    Var value;

    /// The member as the document's tree would hold it (an object or array as none).
    Var asVar() const { return kind == Kind::String ? Var(text) : value; }
};

/// The members of one object that the updater reads, in the order met; a name given twice counts
/// with its last value.
using Members = std::vector<std::pair<std::string, Member>>;

/// Keeps the member when the updater reads a member of its name (any other is passed over, so an
/// object holds a handful however many members the document gives it).
void setMember(Members& members, const std::string& name, Member member)
{
    static const char* const read[] = {"version", "baseURI", "forceUpdate", "resource", "hash",
                                       "path",    "size",    "sha256",      "target"};
    if (std::none_of(std::begin(read), std::end(read), [&name](const char* known) { return name == known; })) {
        return;
    }
    for (auto& [existing, value] : members) {
        if (existing == name) {
            value = std::move(member);
            return;
        }
    }
    members.emplace_back(name, std::move(member));
}

/// The members of a manifest that the updater reads, collected as the parser meets them, so that the
/// document's tree (a dynamic value for every member of every entry) is never built.
struct ManifestMembers {
    /// The root's members other than the lists.
    Members root;
    bool rootIsObject = false;
    /// A list ("files", "symlinks") as the root's member: absent, not an array, or its elements,
    /// each an object's members or none for an element that is no object.
    struct List {
        bool present = false;
        bool isArray = false;
        std::vector<std::optional<Members>> elements;
    };
    List files;
    List symlinks;
};

/// Collects ManifestMembers from the parser's events.
class ManifestHandler : public Poco::JSON::Handler {
public:
    explicit ManifestHandler(ManifestMembers& members) : members_(members) {}

    void reset() override {}
    void startObject() override { open(true); }
    void endObject() override { close(); }
    void startArray() override { open(false); }
    void endArray() override { close(); }
    void key(const std::string& name) override { key_ = name; }
    void null() override { scalar(Member{}); }
    void value(int number) override { scalar(Member{Member::Kind::Scalar, {}, Var(number)}); }
    void value(unsigned number) override { scalar(Member{Member::Kind::Scalar, {}, Var(number)}); }
    void value(Poco::Int64 number) override { scalar(Member{Member::Kind::Scalar, {}, Var(number)}); }
    void value(Poco::UInt64 number) override { scalar(Member{Member::Kind::Scalar, {}, Var(number)}); }
    void value(const std::string& text) override { scalar(Member{Member::Kind::String, text, {}}); }
    void value(double number) override { scalar(Member{Member::Kind::Scalar, {}, Var(number)}); }
    void value(bool flag) override { scalar(Member{Member::Kind::Scalar, {}, Var(flag)}); }

private:
    /// Where the parser is: the root object (1), a list's array (2), one of its elements (3);
    /// anything deeper, or elsewhere, is only counted.
    enum class Place { Root, List, Element, Other };

    ManifestMembers::List* listOf(const std::string& name)
    {
        return name == "files" ? &members_.files : name == "symlinks" ? &members_.symlinks : nullptr;
    }

    void open(bool object)
    {
        const Place here = places_.empty() ? Place::Other : places_.back();
        Place next = Place::Other;
        if (places_.empty()) {
            members_.rootIsObject = object;
            next = object ? Place::Root : Place::Other;
        } else if (here == Place::Root) {
            if (ManifestMembers::List* list = listOf(key_)) {
                *list = ManifestMembers::List{true, !object, {}};
                next = object ? Place::Other : Place::List;
                list_ = list;
            } else {
                setMember(members_.root, key_, Member{Member::Kind::Structured, {}, {}});
            }
        } else if (here == Place::List) {
            list_->elements.emplace_back(object ? std::optional<Members>(Members()) : std::nullopt);
            next = object ? Place::Element : Place::Other;
        } else if (here == Place::Element) {
            setMember(*list_->elements.back(), key_, Member{Member::Kind::Structured, {}, {}});
        }
        places_.push_back(next);
    }

    void close()
    {
        if (!places_.empty()) {
            places_.pop_back();
        }
    }

    void scalar(Member value)
    {
        const Place here = places_.empty() ? Place::Other : places_.back();
        if (places_.empty()) {
            members_.rootIsObject = false;
        } else if (here == Place::Root) {
            if (ManifestMembers::List* list = listOf(key_)) {
                *list = ManifestMembers::List{true, false, {}};
            } else {
                setMember(members_.root, key_, std::move(value));
            }
        } else if (here == Place::List) {
            list_->elements.emplace_back(std::nullopt);
        } else if (here == Place::Element) {
            setMember(*list_->elements.back(), key_, std::move(value));
        }
    }

    ManifestMembers& members_;
    std::vector<Place> places_;
    std::string key_;
    ManifestMembers::List* list_ = nullptr;
};

const Member* memberOf(const Members& members, const std::string& key)
{
    for (const auto& [name, member] : members) {
        if (name == key) {
            return &member;
        }
    }
    return nullptr;
}

bool isScalar(const Member* member)
{
    return member != nullptr && (member->kind == Member::Kind::String ||
                                 (member->kind == Member::Kind::Scalar && !member->value.isEmpty()));
}

/// The optional member converted, or the default when it is missing or does not convert.
template <typename T>
T optionalValue(const Members& members, const std::string& key, T defaultValue)
{
    const Member* member = memberOf(members, key);
    if (!isScalar(member)) {
        return defaultValue;
    }
    try {
        return member->asVar().convert<T>();
    } catch (const Poco::Exception&) {
        return defaultValue;
    }
}

/// A member that must be a JSON string as it stands.
std::string exactString(const Members& members, const std::string& key)
{
    const Member* member = memberOf(members, key);
    if (member == nullptr || member->kind != Member::Kind::String) {
        throw Poco::BadCastException(fmt::format("\"{}\" is missing or not a string", key));
    }
    return member->text;
}

/// A required member of any scalar type, as text.
std::string scalarText(const Members& members, const std::string& key)
{
    const Member* member = memberOf(members, key);
    if (!isScalar(member)) {
        throw Poco::BadCastException(fmt::format("\"{}\" is missing or not a scalar", key));
    }
    return member->kind == Member::Kind::String ? member->text : member->value.convert<std::string>();
}

/// "size": a number (Poco refuses negative values and values out of range but for 2^64) or a text of decimal
/// digits. The text is read here, not by Poco, whose reading wraps values just above the range to
/// small ones.
std::uint64_t sizeValue(const Members& members)
{
    const Member* member = memberOf(members, "size");
    if (member != nullptr && member->kind == Member::Kind::String) {
        const std::string& text = member->text;
        std::uint64_t size = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            throw Poco::SyntaxException("\"size\" is no unsigned 64-bit number", text);
        }
        return size;
    }
    if (member == nullptr || member->kind != Member::Kind::Scalar || member->value.isBoolean() ||
        !member->value.isNumeric()) {
        throw Poco::BadCastException("\"size\" is missing or not a number");
    }
    // Poco lets 2^64 itself through its range check and wraps it; 2^64 is the first double out of range.
    if (!member->value.isInteger() && !(member->value.convert<double>() < 18446744073709551616.0)) {
        throw Poco::RangeException("\"size\" is too large");
    }
    return member->value.convert<Poco::UInt64>();
}

const Members& objectElement(const ManifestMembers::List& list, std::size_t index, const char* arrayName)
{
    const std::optional<Members>& element = list.elements[index];
    if (!element) {
        throw Poco::BadCastException(fmt::format("element {} of \"{}\" is not an object", index, arrayName));
    }
    return *element;
}

/// Refuses an entry that would leave the component's folder, with the reason in the log.
void checkEntry(bool contained, const std::string& what, const std::string& value)
{
    if (!contained) {
        holvex::logging::logError("Refusing the manifest: the {} '{}' leaves the component's folder.", what,
                                  outsideText(value));
        throw Poco::DataFormatException(what + " leaves the component's folder");
    }
}

/// Refuses a path with a name that Windows cannot give a file or folder: installed, it would name a
/// device or another file.
void checkNames(const std::string& what, const std::string& value)
{
    if (const std::string name = updater_shared::nameWindowsCannotHold(value); !name.empty()) {
        holvex::logging::logError("Refusing the manifest: the {} '{}' holds the name '{}', which Windows cannot give a "
                                  "file.",
                                  what, outsideText(value), outsideText(name));
        throw Poco::DataFormatException(what + " holds a name Windows cannot give a file");
    }
}

/// The base URI as downloads will use it: an https URL with a host, nothing else.
void checkBaseUri(const std::string& baseUri)
{
    bool secure = false;
    try {
        secure = holvex::http::parseUrl(baseUri).scheme == "https";
    } catch (const holvex::http::UriError&) {
        secure = false;
    }
    if (!secure) {
        holvex::logging::logError("Refusing the manifest: the base URI '{}' is not an https URL.",
                                  outsideText(baseUri));
        throw Poco::DataFormatException("base URI is not an https URL");
    }
}

} // namespace

std::string formatManifestPath(const updater_shared::UpdatableComponent& component, const std::string& channel)
{
    return fmt::format("{}/{}/{}/files-windows.json", component.id, 7, channel);
}

std::string composeManifestPath(const updater_shared::UpdatableComponent& component, const std::string& channel)
{
    return formatManifestPath(component, updater_shared::checkChannel(channel));
}

bool isBase64SignatureText(const std::string& text)
{
    // The form "^[A-Za-z0-9+/\-\n\\]{2,}={0,2}\n?$", matched by hand: a backtracking regular
    // expression engine recurses once per character and runs out of stack on a large answer.
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') {
        --end;
    }
    std::size_t padding = 0;
    while (padding < end && text[end - 1 - padding] == '=') {
        ++padding;
    }
    if (padding == 0) {
        // Without padding a final line break is one of the characters.
        end = text.size();
    }
    if (padding > 2 || end - padding < 2) {
        return false;
    }
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end - padding), isSignatureCharacter);
}

bool isContainedLinkTarget(const std::string& linkPath, const std::string& target)
{
    if (target.empty() || target.front() == '/' || target.front() == '\\' || target.find(':') != std::string::npos) {
        return false;
    }
    std::vector<std::string> resolved = segments(linkPath);
    if (resolved.empty()) {
        return false;
    }
    resolved.pop_back();
    for (const std::string& segment : segments(target)) {
        if (segment != "..") {
            resolved.push_back(segment);
        } else if (resolved.empty()) {
            return false;
        } else {
            resolved.pop_back();
        }
    }
    return true;
}

bool parseFilesJson(const std::string& manifest, std::string& version,
                    std::vector<std::shared_ptr<updater_shared::UpdatableFile>>& files,
                    std::vector<std::shared_ptr<updater_shared::UpdatableSymlink>>& symlinks, std::string& baseUri,
                    bool& forceUpdate)
{
    std::string lastEntry;
    try {
        // The parser refuses nesting deeper than its default limit, so a hostile document cannot
        // exhaust the stack. Every check below runs once the whole text has parsed.
        ManifestMembers manifestMembers;
        Poco::JSON::Parser parser(new ManifestHandler(manifestMembers));
        parser.parse(manifest);
        if (!manifestMembers.rootIsObject) {
            throw Poco::BadCastException("the manifest is not an object");
        }
        const Members& root = manifestMembers.root;
        version = optionalValue<std::string>(root, "version", "");
        baseUri = optionalValue<std::string>(root, "baseURI", ConfigurationProvider::instance().filesEndpoint(true));
        checkBaseUri(baseUri);
        forceUpdate = optionalValue<bool>(root, "forceUpdate", false);

        const ManifestMembers::List& fileList = manifestMembers.files;
        if (!fileList.isArray) {
            throw Poco::NotFoundException("\"files\" is missing or not an array");
        }
        for (std::size_t index = 0; index < fileList.elements.size(); ++index) {
            const Members& element = objectElement(fileList, index, "files");
            auto file = std::make_shared<updater_shared::UpdatableFile>();
            file->resource = exactString(element, "resource");
            file->hash = exactString(element, "hash");
            file->path = exactString(element, "path");
            checkEntry(isEntryPath(file->path), "file path", file->path);
            checkNames("file path", file->path);
            file->size = sizeValue(element);
            file->sha256 = scalarText(element, "sha256");
            files.push_back(file);
            lastEntry = file->path;
        }

        const ManifestMembers::List& linkList = manifestMembers.symlinks;
        if (linkList.present) {
            if (!linkList.isArray) {
                throw Poco::BadCastException("\"symlinks\" is not an array");
            }
            for (std::size_t index = 0; index < linkList.elements.size(); ++index) {
                const Members& element = objectElement(linkList, index, "symlinks");
                auto link = std::make_shared<updater_shared::UpdatableSymlink>();
                link->path = scalarText(element, "path");
                link->target = scalarText(element, "target");
                checkEntry(isEntryPath(link->path), "link path", link->path);
                checkNames("link path", link->path);
                checkEntry(isContainedLinkTarget(link->path, link->target), "link target", link->target);
                symlinks.push_back(link);
                lastEntry = link->path;
            }
        }
        std::vector<std::string> paths;
        for (const auto& file : files) {
            paths.push_back(file->path);
        }
        for (const auto& link : symlinks) {
            paths.push_back(link->path);
        }
        if (const std::string collision = updater_shared::manifestPathCollision(paths); !collision.empty()) {
            holvex::logging::logError("Refusing the manifest: {}.", outsideText(collision));
            throw Poco::DataFormatException("the manifest's paths collide");
        }
        return true;
    } catch (const std::exception&) {
        holvex::logging::logError("Error encountered while parsing files JSON; last successfully parsed entry: \"{}\".",
                                  outsideText(lastEntry));
        holvex::logging::logError("JSON string for which parsing failed: \"{}\"", outsideText(manifest));
        return false;
    }
}

WebConfigClient::WebConfigClient(const updater_shared::IUpdaterConfiguration& /*configuration*/,
                                 holvex::http::RequestSender& sender)
    : sslManager_(launcher::certificatesPath(), "WebConfigClient"),
      sender_(sender),
      signingKey_(holvex::security::manifestPublicKey()),
      clock_(holvex::fundamentals::steadyClock())
{
}

WebConfigClient::WebConfigClient(const updater_shared::IUpdaterConfiguration& /*configuration*/,
                                 holvex::http::RequestSender& sender, Poco::Net::Context::Ptr tlsContext,
                                 const holvex::security::RsaKey& signingKey,
                                 const holvex::fundamentals::SimpleClock& clock)
    : sslManager_(std::move(tlsContext), "WebConfigClient"),
      sender_(sender),
      signingKey_(signingKey),
      clock_(clock)
{
}

MetadataRetrievalResult WebConfigClient::requestManifest(const std::string& host, const std::string& path,
                                                         std::string& body, std::string& url,
                                                         holvex::http::HttpResponse& response)
{
    url = fmt::format("https://{}/{}", host, path);
    return holvex::updater_metadata::fetchDocument(sender_, url, body, response, manifestRetryClass,
                                                   manifestRequestTimeout, holvex::http::RequestKind::Manifest, clock_);
}

std::string WebConfigClient::fetchManifestSignature(const std::string& host, const std::string& signaturePath)
{
    std::string body;
    holvex::http::HttpResponse response;
    const MetadataRetrievalResult result =
        holvex::updater_metadata::fetchDocument(sender_, fmt::format("https://{}/{}", host, signaturePath), body,
                                                response, signatureRetryClass, manifestRequestTimeout,
                                                holvex::http::RequestKind::ManifestSignature, clock_);
    if (result != MetadataRetrievalResult::OK) {
        throw TracedError(fmt::format("Failed to download self-update signature file, metadata retrieval result {}.",
                                      holvex::updater_metadata::toString(result)));
    }
    if (!isBase64SignatureText(body)) {
        throw TracedError(fmt::format("The supplied message '{}' contains non-Base-64 encoded characters.", body));
    }
    return body;
}

bool WebConfigClient::verifyManifestSignature(const std::string& host, const std::string& signaturePath,
                                              const std::string& manifest)
{
    try {
        return holvex::security::verifySignature(fetchManifestSignature(host, signaturePath), manifest, signingKey_);
    } catch (const std::exception& error) {
        holvex::logging::logError("Failed to verify manifest signature. {}",
                                  outsideText(updater_shared::exceptionText(error)));
        return false;
    }
}

MetadataRetrievalResult WebConfigClient::retrieveMetadata(
    const std::shared_ptr<updater_shared::UpdatableComponent>& component)
{
    updater_shared::UpdatableComponent& target = *component;
    std::string path = composeManifestPath(target, target.updateChannel);
    const std::string host = ConfigurationProvider::instance().changelogEndpoint();
    std::string manifest;
    std::string url;
    holvex::http::HttpResponse response;
    MetadataRetrievalResult result = requestManifest(host, path, manifest, url, response);

    if (result != MetadataRetrievalResult::OK && response.status == 404 &&
        target.updateChannel != target.defaultChannel) {
        holvex::logging::logWarning(
            "Failed to retrieve manifest for component '{}', using update channel '{}'. Using fallback channel: '{}'.",
            target.id, outsideText(target.updateChannel), outsideText(target.defaultChannel));
        target.updateChannel = target.defaultChannel;
        path = composeManifestPath(target, target.updateChannel);
        result = requestManifest(host, path, manifest, url, response);
    }
    if (result != MetadataRetrievalResult::OK) {
        holvex::logging::logWarning("Updater failed downloading manifest {} (response code: {}).", outsideText(path),
                                    response.status);
        updater_shared::queueReport<updater_shared::SelfUpdateServerErrorReport>(url, response.status);
        return result;
    }

    const std::string signaturePath = path + ".sig";
    if (!verifyManifestSignature(ConfigurationProvider::instance().changelogEndpoint(), signaturePath, manifest)) {
        holvex::logging::logError("The self-update manifest signature for the component '{}' is not valid.",
                                  target.id);
        updater_shared::queueReport<updater_shared::InvalidSelfUpdateManifestSignatureReport>(signaturePath);
        return MetadataRetrievalResult::InvalidManifestSignature;
    }

    if (!parseFilesJson(manifest, target.remoteVersion, target.files, target.symlinks, target.baseUri,
                        target.forceUpdate)) {
        holvex::logging::logWarning("Updater failed parsing metadata for manifest {}.\n{}", outsideText(path),
                                    outsideText(manifest));
        updater_shared::queueReport<updater_shared::SelfUpdateParsingErrorReport>(path, manifest);
        return MetadataRetrievalResult::ParsingError;
    }
    holvex::logging::logInformation(
        "Parsed metadata of {files} files and {links} symbolic links for component '{component}'. Remote version: "
        "{version}, channel: '{channel}'. URI: {uri} Force update: {force}.",
        fmt::arg("files", target.files.size()), fmt::arg("links", target.symlinks.size()),
        fmt::arg("component", target.id), fmt::arg("version", outsideText(target.remoteVersion)),
        fmt::arg("channel", outsideText(target.updateChannel)), fmt::arg("uri", outsideText(target.baseUri)),
        fmt::arg("force", target.forceUpdate));
    return MetadataRetrievalResult::OK;
}

} // namespace orv::updater_components
