#pragma once
// An update server and an installed launcher for end-to-end runs of the real updater program: a
// loopback HTTPS server with a test authority that serves signed manifests ("<id>/7/master/
// files-windows.json" and its ".sig") and each file as a zip archive of one entry, and a fake
// machine whose launcher folder holds version 1 of both components, recorded as installed.

#include "foundation/tests/FileTestSupport.h"
#include "testing/HttpsTestServer.h"
#include "updater/app/tests/UpdaterMachine.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Zip/Compress.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QSettings>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace updater_test {

inline std::string hexDigest(const std::string& bytes, QCryptographicHash::Algorithm algorithm)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), algorithm).toHex().toStdString();
}

/// The Base64 RSA-SHA256 signature of the text with the PEM private key in the file.
inline std::string signText(const std::string& text, const std::string& privateKeyFile)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(privateKeyFile.c_str(), "rb"), std::fclose);
    if (!file) {
        throw std::runtime_error("no signing key at " + privateKeyFile);
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                       EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!key || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    signature.resize(length);
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder << signature;
    encoder.close();
    return out.str();
}

/// A zip archive of one stored (uncompressed) entry with the name and the bytes.
inline std::string zipOf(const std::string& entryName, const std::string& bytes)
{
    std::ostringstream out;
    Poco::Zip::Compress compress(out, true);
    std::istringstream in(bytes);
    compress.addFile(in, Poco::DateTime(2020, 1, 1), Poco::Path(entryName), Poco::Zip::ZipCommon::CM_STORE);
    compress.close();
    return out.str();
}

struct ComponentRelease {
    std::string version;
    std::map<std::string, std::string> files; ///< path in the component to content
};

class UpdateServer {
public:
    explicit UpdateServer(std::string signingKey) : signingKey_(std::move(signingKey))
    {
        server_.setHandler([this](const testing_support::RecordedRequest& request) { return answer(request); });
    }

    testing_support::HttpsTestServer& server() { return server_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

    /// Serves the release as the component's current one.
    void publish(const std::string& id, const ComponentRelease& release)
    {
        std::string files;
        std::map<std::string, std::string> archives;
        for (const auto& [path, content] : release.files) {
            const std::string resource = path + ".zip";
            const std::string name = std::filesystem::path(path).filename().string();
            archives["/files/" + id + "/" + release.version + "/" + resource] = zipOf(name, content);
            files += std::string(files.empty() ? "" : ",") + "{\"resource\":\"" + resource + "\",\"hash\":\"" +
                     hexDigest(content, QCryptographicHash::Md5) + "\",\"path\":\"" + path +
                     "\",\"size\":" + std::to_string(content.size()) + ",\"sha256\":\"" +
                     hexDigest(content, QCryptographicHash::Sha256) + "\"}";
        }
        const std::string manifest = "{\"version\":\"" + release.version + "\",\"baseURI\":\"" + server_.baseUrl() +
                                     "/files/" + id + "/" + release.version + "\",\"files\":[" + files + "]}";
        const std::string signature = signText(manifest, signingKey_);
        std::lock_guard<std::mutex> lock(mutex_);
        documents_["/" + id + "/7/master/files-windows.json"] = manifest;
        documents_["/" + id + "/7/master/files-windows.json.sig"] = signature;
        for (auto& [path, archive] : archives) {
            documents_[path] = std::move(archive);
        }
    }

    /// Answers every manifest request with the status (0: serve them again).
    void failManifests(int status)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        manifestStatus_ = status;
    }

    /// Serves other bytes for one file of a published release (the manifest keeps the real digests).
    void tamper(const std::string& id, const std::string& version, const std::string& path, const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        documents_["/files/" + id + "/" + version + "/" + path + ".zip"] =
            zipOf(std::filesystem::path(path).filename().string(), bytes);
    }

private:
    testing_support::ScriptedResponse answer(const testing_support::RecordedRequest& request)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        testing_support::ScriptedResponse response;
        const bool manifest = request.path.find("files-windows.json") != std::string::npos;
        if (manifest && manifestStatus_ != 0) {
            response.status = manifestStatus_;
            return response;
        }
        if (request.method == "HEAD") {
            return response;
        }
        const auto found = documents_.find(request.path);
        if (found == documents_.end()) {
            response.status = 404;
            return response;
        }
        response.body = found->second;
        return response;
    }

    std::string signingKey_;
    testing_support::HttpsTestServer server_;
    std::mutex mutex_;
    std::map<std::string, std::string> documents_;
    int manifestStatus_ = 0;
};

/// The launcher's options for an updater run (the launcher folder for both components).
inline std::vector<std::string> launcherOptions(const std::filesystem::path& launcherFolder,
                                                const std::string& strategy)
{
    return {"/updateClient",
            "/clientUpdatePath=" + launcherFolder.string(),
            "/updateRedist",
            "/redistUpdatePath=" + launcherFolder.string(),
            "/previousClientVersion=2.7.2.46",
            "/updateStrategy=" + strategy,
            "/noElevationRequired"};
}

/// The launcher folder with both components installed in a version, recorded in self-update.ini as
/// an earlier update leaves it, and the update server's host as the manifest endpoint.
class InstalledLauncher {
public:
    InstalledLauncher(UpdateServer& server, const std::string& program, const ComponentRelease& launcher,
                      const ComponentRelease& updater)
        : machine(server.server().trustStorePath(), {{"changelog", server.host()}, {"files", server.host()}})
    {
        std::filesystem::remove(machine.program());
        std::filesystem::copy_file(program, machine.program());
        install("desktop-orv-launcher", launcher);
        install("desktop-orv-updater", updater);
    }

    void install(const std::string& id, const ComponentRelease& release)
    {
        QSettings settings(QString::fromStdString((machine.dataFolder / "config" / "self-update.ini").string()),
                           QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        settings.setValue(QString::fromStdString("mount-point-" + id + "/version"),
                          QString::fromStdString(release.version));
        settings.setValue(QString::fromStdString("mount-point-" + id + "/channel"), "master");
        settings.beginWriteArray(QString::fromStdString("update-files-" + id + "/files"));
        int index = 0;
        for (const auto& [path, content] : release.files) {
            const std::filesystem::path file = machine.dataFolder / path;
            if (!std::filesystem::exists(file)) {
                file_test_support::write(file, content);
            }
            settings.setArrayIndex(index++);
            settings.setValue("path", QString::fromStdString(file.string()));
        }
        settings.endArray();
    }

    /// Every regular file below the launcher folder but the updater's own state and logs.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(machine.dataFolder)) {
            const std::string relative = entry.path().lexically_relative(machine.dataFolder).generic_string();
            const std::string top = relative.substr(0, relative.find('/'));
            if (entry.is_regular_file() && top != "logs" && top != "config" && top != "download" &&
                top != "prefetch" && top != "locks") {
                found[relative] = file_test_support::content(entry.path());
            }
        }
        return found;
    }

    /// Waits up to the time-out for the log file to hold the text.
    bool waitForLog(const std::string& name, const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (machine.log(name).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    UpdaterMachine machine;
};

} // namespace updater_test
