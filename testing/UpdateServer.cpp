#include "testing/UpdateServer.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Zip/Compress.h>

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::string hexDigest(const std::string& bytes, QCryptographicHash::Algorithm algorithm)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), algorithm).toHex().toStdString();
}

std::string signText(const std::string& text, const std::string& privateKeyFile)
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

std::string zipOf(const std::string& entryName, const std::string& bytes)
{
    std::ostringstream out;
    Poco::Zip::Compress compress(out, true);
    std::istringstream in(bytes);
    compress.addFile(in, Poco::DateTime(2020, 1, 1), Poco::Path(entryName), Poco::Zip::ZipCommon::CM_STORE);
    compress.close();
    return out.str();
}

UpdateServer::UpdateServer(std::string signingKey) : signingKey_(std::move(signingKey))
{
    server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

void UpdateServer::publish(const std::string& id, const ComponentRelease& release,
                           const std::map<std::string, std::string>& statedSha256)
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
                 (statedSha256.count(path) != 0 ? statedSha256.at(path)
                                                : hexDigest(content, QCryptographicHash::Sha256)) +
                 "\"}";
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

void UpdateServer::failManifests(int status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    manifestStatus_ = status;
}

void UpdateServer::redirect(const std::string& path, const std::string& location)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (location.empty()) {
        redirects_.erase(path);
    } else {
        redirects_[path] = location;
    }
}

void UpdateServer::tamper(const std::string& id, const std::string& version, const std::string& path,
                          const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    documents_["/files/" + id + "/" + version + "/" + path + ".zip"] =
        zipOf(std::filesystem::path(path).filename().string(), bytes);
}

ScriptedResponse UpdateServer::answer(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ScriptedResponse response;
    if (const auto moved = redirects_.find(request.path); moved != redirects_.end()) {
        response.status = 302;
        response.headers.emplace_back("Location", moved->second);
        return response;
    }
    const bool manifest = request.path.find("files-windows.json") != std::string::npos;
    if (manifest && manifestStatus_ != 0) {
        response.status = manifestStatus_;
        return response;
    }
    if (request.method == "HEAD") {
        return response;
    }
    if (request.method == "POST" && request.path.size() > 7 && request.path.rfind("/events") == request.path.size() - 7) {
        // A problem report, taken as the event service takes it.
        response.status = 204;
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

} // namespace testing_support
