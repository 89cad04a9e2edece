#pragma once
// Shared by the download tests: zip archives built byte by byte (so that tests can make the
// malformed ones a server could send), and an update server on loopback HTTPS with the HTTP client
// that talks to it.

#include "foundation/time/Clock.h"
#include "online/HttpSessionPool.h"
#include "online/ThreadedHttpClient.h"
#include "testing/Deflate.h"
#include "testing/HttpsTestServer.h"
#include "testing/updater/MoverTestSupport.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace download_test {

struct ZipEntry {
    std::string name;
    std::string content;
    bool deflate = true;
    /// Stored by a Unix host with the file mode of a symbolic link.
    bool symbolicLink = false;
    /// The CRC written is off by one.
    bool wrongCrc = false;
    /// The unpacked size written in place of the content's.
    std::optional<std::uint32_t> declaredSize = std::nullopt;
    /// The local header leaves the sizes and the CRC to a data descriptor after the data.
    bool deferSizes = false;
};

inline void put(std::string& out, std::uint32_t value, int width)
{
    for (int index = 0; index < width; ++index) {
        out.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
    }
}

inline std::string rawDeflate(const std::string& data)
{
    return testing_support::deflateText(data, Z_BEST_SPEED, -15);
}

/// A zip archive of the entries, as archivers write it: local headers with the data, then the
/// central directory and its end record.
inline std::string makeZip(const std::vector<ZipEntry>& entries)
{
    std::string archive;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        const std::uint32_t offset = static_cast<std::uint32_t>(archive.size());
        const std::string data = entry.deflate ? rawDeflate(entry.content) : entry.content;
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size())));
        if (entry.wrongCrc) {
            ++crc;
        }
        const std::uint32_t method = entry.deflate ? 8 : 0;
        const std::uint32_t size = entry.declaredSize.value_or(static_cast<std::uint32_t>(entry.content.size()));
        auto common = [&](std::string& out, bool local) {
            const bool deferred = local && entry.deferSizes;
            put(out, 20, 2);                        // version needed
            put(out, entry.deferSizes ? 8 : 0, 2);  // flags
            put(out, method, 2);                    // method
            put(out, 0, 2);                         // time
            put(out, 0x21, 2);                      // date: 1 January 1980
            put(out, deferred ? 0 : crc, 4);
            put(out, deferred ? 0 : static_cast<std::uint32_t>(data.size()), 4);
            put(out, deferred ? 0 : size, 4);
            put(out, static_cast<std::uint32_t>(entry.name.size()), 2);
            put(out, 0, 2); // extra field
        };
        put(archive, 0x04034b50, 4);
        common(archive, true);
        archive += entry.name;
        archive += data;
        if (entry.deferSizes) {
            put(archive, 0x08074b50, 4);
            put(archive, crc, 4);
            put(archive, static_cast<std::uint32_t>(data.size()), 4);
            put(archive, size, 4);
        }

        put(directory, 0x02014b50, 4);
        put(directory, entry.symbolicLink ? (3u << 8) | 30u : 20u, 2); // made by
        common(directory, false);
        put(directory, 0, 2); // comment
        put(directory, 0, 2); // disk
        put(directory, 0, 2); // internal attributes
        put(directory, entry.symbolicLink ? (0120777u << 16) : 0u, 4);
        put(directory, offset, 4);
        directory += entry.name;
    }
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put(archive, 0x06054b50, 4);
    put(archive, 0, 2);
    put(archive, 0, 2);
    put(archive, static_cast<std::uint32_t>(entries.size()), 2);
    put(archive, static_cast<std::uint32_t>(entries.size()), 2);
    put(archive, static_cast<std::uint32_t>(directory.size()), 4);
    put(archive, directoryOffset, 4);
    put(archive, 0, 2);
    return archive;
}

/// A file of a component as its manifest names it: the content's size and digests, its archive
/// under the name with ".zip".
inline std::shared_ptr<holvex::updater_shared::UpdatableFile> manifestRecord(const std::string& path,
                                                                             const std::string& content)
{
    auto file = std::make_shared<holvex::updater_shared::UpdatableFile>();
    file->path = path;
    file->resource = path + ".zip";
    file->size = content.size();
    file->hash = mover_test::digest(content, QCryptographicHash::Md5);
    file->sha256 = mover_test::digest(content, QCryptographicHash::Sha256);
    return file;
}

inline testing_support::ScriptedResponse zipResponse(const std::string& archive)
{
    return {200, "", {{"Content-Type", "application/zip"}}, archive, {}};
}

inline testing_support::ScriptedResponse status(int code)
{
    return {code, "", {}, "", {}};
}

/// An update server: each path answers its script in order, repeating the script's last answer;
/// any other path answers 404.
class UpdateServer {
    // Declared first: the server's handler uses them until the server stops.
    std::mutex mutex;
    std::map<std::string, std::deque<testing_support::ScriptedResponse>> scripts;

public:
    UpdateServer()
    {
        server.setHandler([this](const testing_support::RecordedRequest& request) {
            const std::lock_guard lock(mutex);
            auto found = scripts.find(request.path);
            if (found == scripts.end() || found->second.empty()) {
                return status(404);
            }
            auto& script = found->second;
            testing_support::ScriptedResponse answer = script.front();
            if (script.size() > 1) {
                script.pop_front();
            }
            return answer;
        });
        settings.tlsContext = server.clientContext();
        client = std::make_unique<holvex::http::ThreadedHttpClient>(
            holvex::fundamentals::steadyClock(), std::string("UpdaterTest/1.0"),
            holvex::fundamentals::Optional<std::uint32_t>(), 1, 4, 1, 0,
            holvex::fundamentals::Optional<std::string>(), settings);
    }

    void serve(const std::string& path, std::vector<testing_support::ScriptedResponse> script)
    {
        const std::lock_guard lock(mutex);
        scripts[path] = std::deque<testing_support::ScriptedResponse>(script.begin(), script.end());
    }

    /// The requests of one method to one path.
    std::size_t count(const std::string& method, const std::string& path) const
    {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
            return request.method == method && request.path == path;
        }));
    }

    std::string url(const std::string& path) const { return server.baseUrl() + path; }

    testing_support::HttpsTestServer server;
    holvex::http::internals::SessionPoolSettings settings;
    std::unique_ptr<holvex::http::ThreadedHttpClient> client;
};

} // namespace download_test
