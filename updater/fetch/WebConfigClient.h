#pragma once
// The client of the content-configuration service: fetches a component's signed manifest
// ("{id}/7/{channel}/files-windows.json" and its ".sig"), checks the signature with the built-in
// key and fills the component's manifest fields from it.
//
// A manifest is trusted only as far as its signature goes: every file and link path it names must
// stay inside the component's folder and its base URI must be an https URL, or the manifest counts
// as one that did not parse. A signed manifest that names other places (a mistake, or an old one
// replayed) could otherwise make the updater write or link outside the component.

#include "foundation/time/Clock.h"
#include "online/HttpMessage.h"
#include "online/RequestSender.h"
#include "online/SslManager.h"
#include "updater/fetch/MetadataRetrieval.h"
#include "updater/protocol/RsaKey.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <Poco/Net/Context.h>

#include <memory>
#include <string>
#include <vector>

namespace orv::updater_components {

/// Seconds each attempt of a manifest or signature request may take.
inline constexpr std::chrono::seconds manifestRequestTimeout{15};
/// Retry classes (see fetchDocument): the manifest is tried ten times, its signature five.
inline constexpr int manifestRetryClass = 2;
inline constexpr int signatureRetryClass = 1;

/// "{id}/7/{channel}/files-windows.json".
std::string formatManifestPath(const holvex::updater_shared::UpdatableComponent& component,
                               const std::string& channel);

/// formatManifestPath with the channel passed through checkChannel first.
std::string composeManifestPath(const holvex::updater_shared::UpdatableComponent& component,
                                const std::string& channel);

/// Whether the text has the form of a Base64 signature file: at least two characters of
/// "A-Za-z0-9+/-\" and line breaks, then up to two "=", then at most one line break. Linear in the
/// text's length, so a hostile answer of any size is refused without deep recursion.
bool isBase64SignatureText(const std::string& text);

/// Whether a link's target, read from the folder of the link's path, stays inside the component's
/// folder: relative, without a drive, and never climbing above the folder with "..".
bool isContainedLinkTarget(const std::string& linkPath, const std::string& target);

/// Parses a manifest into the given fields. "version", "baseURI" (default: the files endpoint with
/// "https://") and "forceUpdate" are optional and converted, a value that does not convert taking
/// the default; "files" is a required array of objects with the exact strings "resource", "hash"
/// and "path", "size" (a number or numeric text, unsigned 64-bit) and "sha256" (any scalar as text);
/// "symlinks" an optional array of objects with "path" and "target" as text. A file or link path
/// that leaves the component's folder, a link target that does, and a base URI that is no https URL
/// fail the parse like a JSON error. On failure both error lines are logged and false returned;
/// entries appended before the failure stay in the lists.
bool parseFilesJson(const std::string& manifest, std::string& version,
                    std::vector<std::shared_ptr<holvex::updater_shared::UpdatableFile>>& files,
                    std::vector<std::shared_ptr<holvex::updater_shared::UpdatableSymlink>>& symlinks,
                    std::string& baseUri, bool& forceUpdate);

class WebConfigClient : public holvex::updater_shared::IWebConfigClient {
public:
    /// Registers with the TLS layer ("WebConfigClient") over the trust store beside the program and
    /// checks manifests with the built-in key. Throws what holvex::http::SslManager throws. The
    /// client itself reads nothing of the updater's configuration; it is handed over as to the
    /// updater's other clients.
    WebConfigClient(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                    holvex::http::RequestSender& sender);
    /// The same over a ready TLS context, with the key that manifests must be signed for and the
    /// clock that request time-outs are measured on. The key and the clock must outlive the client.
    WebConfigClient(const holvex::updater_shared::IUpdaterConfiguration& configuration,
                    holvex::http::RequestSender& sender, Poco::Net::Context::Ptr tlsContext,
                    const holvex::security::RsaKey& signingKey,
                    const holvex::fundamentals::SimpleClock& clock = holvex::fundamentals::steadyClock());

    /// Fetches the component's manifest from the changelog endpoint (falling back once from its
    /// update channel to its default channel on 404, which then stays the component's channel),
    /// checks the signature and parses it into the component. Failures are logged and reported to
    /// the problem-report sender; nothing is thrown for network, signature or JSON errors.
    holvex::updater_metadata::MetadataRetrievalResult retrieveMetadata(
        const std::shared_ptr<holvex::updater_shared::UpdatableComponent>& component) override;

    /// GET "https://{host}/{path}" (ten attempts of 15 s); `url` receives the URL.
    holvex::updater_metadata::MetadataRetrievalResult requestManifest(const std::string& host, const std::string& path,
                                                                      std::string& body, std::string& url,
                                                                      holvex::http::HttpResponse& response);

    /// The signature file's text (five attempts of 15 s). Throws TracedError "Failed to download
    /// self-update signature file, metadata retrieval result <name>." when it could not be fetched
    /// and "The supplied message '<body>' contains non-Base-64 encoded characters." when it is not
    /// Base64.
    std::string fetchManifestSignature(const std::string& host, const std::string& signaturePath);

    /// True only when the signature fetched from the path verifies for the manifest text; every
    /// failure on the way is logged ("Failed to verify manifest signature. <text>") and gives false.
    bool verifyManifestSignature(const std::string& host, const std::string& signaturePath,
                                 const std::string& manifest);

private:
    holvex::http::SslManager sslManager_;
    holvex::http::RequestSender& sender_;
    const holvex::security::RsaKey& signingKey_;
    const holvex::fundamentals::SimpleClock& clock_;
};

} // namespace orv::updater_components
