// orv-raw-update: the floor that the updater's benchmark (UpdaterBench.cpp) measures ORVupdater.exe
// against. One process, one HTTPS connection kept alive for every request, on the libraries the
// updater uses (Poco for HTTPS, JSON and zip, OpenSSL for signatures and digests), doing the work
// an update needs and nothing else: no settings, logs, locks or second process.
//
//   orv-raw-update <server URL> <trust store PEM> <public key PEM> <install folder> <component>...
//
// For each component it fetches the manifest (<server>/<component>/7/master/files-windows.json) and
// its signature and checks the signature (RSA-SHA256 over the manifest, Base64). With an install
// folder other than "-" it then fetches every file's archive (<baseURI>/<resource>, a zip of one
// entry), unpacks it beside its place, checks the file's size, MD5 and SHA-256 against the manifest
// and makes it durable; then moves the files in with the durability a move that survives a power
// cut needs, as the updater's does: a journal line made durable per file before its renames, the
// folders made durable, a record of the update written durably, the old copies and the journal
// removed. Exits 0 when all of it succeeded, 1 with a reason otherwise.

#include <Poco/Base64Decoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string fetch(Poco::Net::HTTPSClientSession& session, const std::string& path)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(true);
    Poco::Net::HTTPResponse response;
    std::istream* answer = nullptr;
    try {
        session.sendRequest(request);
        answer = &session.receiveResponse(response);
    } catch (const Poco::Net::NoMessageException&) {
        // The server closed the kept connection while it was idle (after its keep-alive time-out):
        // a GET is sent again on a new one, as every HTTP client does.
        session.reset();
        session.sendRequest(request);
        answer = &session.receiveResponse(response);
    }
    std::istream& body = *answer;
    std::string bytes;
    Poco::StreamCopier::copyToString(body, bytes);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        throw std::runtime_error(path + " answered " + std::to_string(response.getStatus()));
    }
    return bytes;
}

void verifySignature(EVP_PKEY* key, const std::string& text, const std::string& base64)
{
    std::istringstream encoded(base64);
    Poco::Base64Decoder decoder(encoded);
    std::string signature;
    Poco::StreamCopier::copyToString(decoder, signature);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        throw std::runtime_error("a manifest's signature does not verify");
    }
}

std::string hexDigest(const std::string& bytes, const EVP_MD* algorithm)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr) != 1) {
        throw std::runtime_error("a digest failed");
    }
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned int index = 0; index < length; ++index) {
        text += hex[digest[index] >> 4];
        text += hex[digest[index] & 15];
    }
    return text;
}

/// The one entry of a zip archive.
std::string unpack(const std::string& archive)
{
    std::istringstream in(archive);
    const Poco::Zip::ZipArchive zip(in);
    if (zip.headerBegin() == zip.headerEnd()) {
        throw std::runtime_error("an empty archive");
    }
    in.clear();
    Poco::Zip::ZipInputStream entry(in, zip.headerBegin()->second);
    std::string bytes;
    Poco::StreamCopier::copyToString(entry, bytes);
    return bytes;
}

/// Writes the bytes to a new file at the path and makes them durable.
void writeDurably(const fs::path& path, const std::string& bytes)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(file, bytes.data() + written, bytes.size() - written);
        if (count <= 0) {
            ::close(file);
            throw std::runtime_error("cannot write " + path.string());
        }
        written += static_cast<std::size_t>(count);
    }
    const bool synced = ::fsync(file) == 0;
    ::close(file);
    if (!synced) {
        throw std::runtime_error("cannot sync " + path.string());
    }
}

/// Makes a folder's entries (new names, renames, removals) durable.
void syncFolder(const fs::path& folder)
{
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || ::fsync(descriptor) != 0) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        throw std::runtime_error("cannot sync " + folder.string());
    }
    ::close(descriptor);
}

/// Fetches, unpacks and checks every file of the manifest into "<file>.new" beside its place, each
/// made durable; then moves them in as a crash-safe move must: per file a journal line made
/// durable before the two renames, the folders made durable, the record of the update written
/// durably, the old copies and the journal removed.
void install(Poco::Net::HTTPSClientSession& session, const Poco::JSON::Object& manifest, const fs::path& folder,
             const std::string& component)
{
    const std::string base = Poco::URI(manifest.getValue<std::string>("baseURI")).getPathEtc();
    const Poco::JSON::Array::Ptr files = manifest.getArray("files");
    std::vector<fs::path> targets;
    std::set<fs::path> folders{folder};
    for (std::size_t index = 0; index < files->size(); ++index) {
        const Poco::JSON::Object::Ptr file = files->getObject(static_cast<unsigned>(index));
        const std::string path = file->getValue<std::string>("path");
        const std::string bytes = unpack(fetch(session, base + "/" + file->getValue<std::string>("resource")));
        if (bytes.size() != file->getValue<std::size_t>("size") ||
            hexDigest(bytes, EVP_md5()) != file->getValue<std::string>("hash") ||
            hexDigest(bytes, EVP_sha256()) != file->getValue<std::string>("sha256")) {
            throw std::runtime_error(path + " does not match its manifest entry");
        }
        const fs::path target = folder / path;
        fs::create_directories(target.parent_path());
        writeDurably(target.string() + ".new", bytes);
        targets.push_back(target);
        folders.insert(target.parent_path());
    }

    const fs::path journalPath = folder / (component + ".journal");
    const int journal = ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journal < 0) {
        throw std::runtime_error("cannot open the journal");
    }
    for (const fs::path& target : targets) {
        const std::string line = target.string() + "\n";
        if (::write(journal, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(journal) != 0) {
            ::close(journal);
            throw std::runtime_error("cannot write the journal");
        }
        if (fs::exists(target)) {
            fs::rename(target, target.string() + ".old");
        }
        fs::rename(target.string() + ".new", target);
    }
    ::close(journal);
    for (const fs::path& changed : folders) {
        syncFolder(changed);
    }
    const fs::path record = folder / (component + ".record");
    writeDurably(record.string() + ".tmp", manifest.getValue<std::string>("version") + "\n");
    fs::rename(record.string() + ".tmp", record);
    syncFolder(folder);
    for (const fs::path& target : targets) {
        std::error_code ignored;
        fs::remove(target.string() + ".old", ignored);
    }
    fs::remove(journalPath);
    syncFolder(folder);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 6) {
        std::fprintf(stderr, "usage: orv-raw-update <server URL> <trust store> <public key> <install folder|-> "
                             "<component>...\n");
        return 2;
    }
    try {
        const Poco::URI server(argv[1]);
        const Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", argv[2], Poco::Net::Context::VERIFY_RELAXED);
        Poco::Net::HTTPSClientSession session(server.getHost(), server.getPort(), context);
        session.setKeepAlive(true);

        std::FILE* keyFile = std::fopen(argv[3], "r");
        if (keyFile == nullptr) {
            throw std::runtime_error(std::string("cannot read ") + argv[3]);
        }
        const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr), EVP_PKEY_free);
        std::fclose(keyFile);
        if (!key) {
            throw std::runtime_error(std::string("no public key in ") + argv[3]);
        }

        const std::string folder = argv[4];
        for (int index = 5; index < argc; ++index) {
            const std::string manifestPath = server.getPath() + "/" + argv[index] + "/7/master/files-windows.json";
            const std::string manifest = fetch(session, manifestPath);
            verifySignature(key.get(), manifest, fetch(session, manifestPath + ".sig"));
            if (folder != "-") {
                install(session, *Poco::JSON::Parser().parse(manifest).extract<Poco::JSON::Object::Ptr>(), folder,
                        argv[index]);
            }
        }
    } catch (const Poco::Exception& error) {
        std::fprintf(stderr, "orv-raw-update: %s\n", error.displayText().c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orv-raw-update: %s\n", error.what());
        return 1;
    }
    return 0;
}
