#pragma once
// An update server for end-to-end runs of the real updater program: a loopback HTTPS server with a
// test authority that serves signed manifests ("<id>/7/master/files-windows.json" and its ".sig")
// and each file of a release as a zip archive of one entry, and takes the problem reports posted to
// it (".../events") as the event service does.

#include "testing/HttpsTestServer.h"

#include <QCryptographicHash>

#include <map>
#include <mutex>
#include <string>

namespace testing_support {

/// The hex digest of the bytes.
std::string hexDigest(const std::string& bytes, QCryptographicHash::Algorithm algorithm);

/// The Base64 RSA-SHA256 signature of the text with the PEM private key in the file.
std::string signText(const std::string& text, const std::string& privateKeyFile);

/// A zip archive of one stored (uncompressed) entry with the name and the bytes.
std::string zipOf(const std::string& entryName, const std::string& bytes);

struct ComponentRelease {
    std::string version;
    std::map<std::string, std::string> files; ///< path in the component to content
};

/// A small launcher in two versions (the second changes one file, keeps one and adds one) and the
/// updater's two releases, which each test fills with the program it runs.
struct SelfUpdateReleases {
    ComponentRelease launcherV1{"1.0.0.0", {{"ORVlauncher.exe", "launcher 1"}, {"data/pack.bin", "pack 1"}}};
    ComponentRelease launcherV2{
        "2.0.0.0",
        {{"ORVlauncher.exe", "launcher 2, a longer build"}, {"data/pack.bin", "pack 1"}, {"data/new.bin", "new in 2"}}};
    ComponentRelease updaterV1;
    ComponentRelease updaterV2;

    /// Both updater releases hold the program and the trust store (the same bytes in each).
    void useUpdater(const std::string& program, const std::string& trustStore)
    {
        updaterV1 = {"1.0.0.0", {{"ORVupdater.exe", program}, {"resources/certificates.pem", trustStore}}};
        updaterV2 = {"2.0.0.0", updaterV1.files};
    }

    /// Every file of an install of the launcher release beside the first updater release.
    std::map<std::string, std::string> installOf(const ComponentRelease& launcher) const
    {
        std::map<std::string, std::string> files = launcher.files;
        files.insert(updaterV1.files.begin(), updaterV1.files.end());
        return files;
    }
};

class UpdateServer {
public:
    /// Signs the manifests with the PEM private key in the file.
    explicit UpdateServer(std::string signingKey);

    HttpsTestServer& server() { return server_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

    /// Serves the release as the component's current one; the manifest states the SHA-256 values
    /// given for paths (as a wrong build would publish them) instead of the files' own.
    void publish(const std::string& id, const ComponentRelease& release,
                 const std::map<std::string, std::string>& statedSha256 = {});

    /// Answers every manifest request with the status (0: serve them again).
    void failManifests(int status);

    /// Answers every request for the path (manifests, base URIs, files) with a 302 to the location;
    /// an empty location serves the path again.
    void redirect(const std::string& path, const std::string& location);

    /// Serves other bytes for one file of a published release (the manifest keeps the real digests).
    void tamper(const std::string& id, const std::string& version, const std::string& path, const std::string& bytes);

private:
    ScriptedResponse answer(const RecordedRequest& request);

    std::string signingKey_;
    // Declared before the server: its handler uses them until the server stops.
    std::mutex mutex_;
    std::map<std::string, std::string> documents_;
    int manifestStatus_ = 0;
    std::map<std::string, std::string> redirects_;
    HttpsTestServer server_;
};

} // namespace testing_support
