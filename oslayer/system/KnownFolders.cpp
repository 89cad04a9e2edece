/*
 * Finds the folders of the calling user and the machine, and formats GUIDs as text. The two public
 * lookups map a GUID or a CSIDL number to a KnownFolder through the identities table and then
 * share resolveFolder. That asks the seed first when there is a machine root, and otherwise takes
 * the default place under the root or on the host. Nothing is cached: the environment, the account
 * database and the seed document are read again when a call needs them.
 */
#include "oslayer/system/KnownFolders.h"
#include "oslayer/system/KnownFoldersInternal.h"

#include "oslayer/machine/MachineRoot.h"
#include "oslayer/machine/MachineSeeds.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

namespace oslayer {

using internals::foldersSeed;

namespace {

struct FolderIdentity {
    KnownFolder folder;
    const char* name;
    Guid id;
    int csidl;
};

// The one list behind the name, GUID and CSIDL lookups and allKnownFolders. A new KnownFolder
// needs a row here and a case in both switches of defaultFolder, or it resolves to E_FAIL or is
// not found at all.
constexpr FolderIdentity identities[] = {
    {KnownFolder::LocalAppData, "LocalAppData", FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA},
    {KnownFolder::Profile, "Profile", FOLDERID_Profile, CSIDL_PROFILE},
    {KnownFolder::Documents, "Documents", FOLDERID_Documents, CSIDL_PERSONAL},
    {KnownFolder::ProgramData, "ProgramData", FOLDERID_ProgramData, CSIDL_COMMON_APPDATA},
};

// An unset variable and an empty one look the same to the callers.
std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// HOME wins over the account database. The strings in the passwd entry lie in the local buffer, so
// the result has to be copied into a std::string before returning. Empty means that neither source
// gave a folder.
std::string accountHome()
{
    std::string home = environmentValue("HOME");
    if (!home.empty()) {
        return home;
    }
    struct passwd entry{};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr
        && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return {};
}

/// The folder as this host or the machine root places it; empty when the host gives none.
std::string defaultFolder(KnownFolder folder)
{
    if (const auto root = machineRoot()) {
        // The user's name only for the user's folders: finding it reads the account database.
        const auto profile = [&] { return *root / "Users" / currentUserName(); };
        switch (folder) {
        case KnownFolder::LocalAppData: return (profile() / "AppData" / "Local").string();
        case KnownFolder::Profile: return profile().string();
        case KnownFolder::Documents: return (profile() / "Documents").string();
        case KnownFolder::ProgramData: return (*root / "ProgramData").string();
        }
        return {};
    }
    const std::string home = accountHome();
    switch (folder) {
    case KnownFolder::LocalAppData: {
        const std::string data = environmentValue("XDG_DATA_HOME");
        // The XDG rules ignore a relative value.
        if (!data.empty() && data.front() == '/') {
            return data;
        }
        return home.empty() ? std::string() : home + "/.local/share";
    }
    case KnownFolder::Profile: return home;
    case KnownFolder::Documents: return home.empty() ? std::string() : home + "/Documents";
    case KnownFolder::ProgramData: return "/var/lib";
    }
    return {};
}

// The path is assigned on success alone, so a failing call leaves the caller's string as it was.
// Exceptions derived from std::exception become E_FAIL, since callers expect an HRESULT.
HRESULT resolveFolder(KnownFolder folder, Handle token, std::string& path)
{
    if (token != NULL_HANDLE) {
        return E_INVALIDARG;
    }
    try {
        if (machineRoot()) {
            if (const auto seed = folderSeed(folder)) {
                // A seeded failure wins when the entry holds a path too. An entry with neither
                // falls through to the default folder.
                if (seed->failure) {
                    return *seed->failure;
                }
                if (seed->path) {
                    path = *seed->path;
                    return S_OK;
                }
            }
        }
        std::string result = defaultFolder(folder);
        if (result.empty()) {
            return E_FAIL;
        }
        path = std::move(result);
        return S_OK;
    } catch (const std::exception&) {
        // A malformed seed document.
        return E_FAIL;
    }
}

} // namespace

const char* knownFolderName(KnownFolder folder) noexcept
{
    for (const auto& entry : identities) {
        if (entry.folder == folder) {
            return entry.name;
        }
    }
    return "";
}

std::optional<KnownFolder> knownFolderFromName(const std::string& name)
{
    for (const auto& entry : identities) {
        if (name == entry.name) {
            return entry.folder;
        }
    }
    return std::nullopt;
}

std::vector<KnownFolder> allKnownFolders()
{
    std::vector<KnownFolder> folders;
    for (const auto& entry : identities) {
        folders.push_back(entry.folder);
    }
    return folders;
}

Guid knownFolderId(KnownFolder folder) noexcept
{
    for (const auto& entry : identities) {
        if (entry.folder == folder) {
            return entry.id;
        }
    }
    return {};
}

HRESULT shGetKnownFolderPath(const Guid& folderId, std::uint32_t, Handle token, std::string& path)
{
    for (const auto& entry : identities) {
        if (entry.id == folderId) {
            return resolveFolder(entry.folder, token, path);
        }
    }
    return E_INVALIDARG;
}

HRESULT shGetFolderPath(int csidl, Handle token, std::uint32_t, std::string& path)
{
    // Keeps the low byte, which holds the folder number: 0x8028 becomes 0x28, the profile.
    const int folderNumber = csidl & 0xFF;
    for (const auto& entry : identities) {
        if (entry.csidl == folderNumber) {
            return resolveFolder(entry.folder, token, path);
        }
    }
    return E_INVALIDARG;
}

// The length is 32 hex digits, 4 hyphens and 2 braces. A capacity of 38 is refused with nothing
// written, because the terminating zero needs a 39th place.
int stringFromGuid2(const Guid& guid, char16_t* buffer, int capacity) noexcept
{
    constexpr int length = 38;
    if (buffer == nullptr || capacity < length + 1) {
        return 0;
    }
    constexpr char digits[] = "0123456789ABCDEF";
    int position = 0;
    const auto put = [&](char character) { buffer[position++] = static_cast<char16_t>(character); };
    const auto putHex = [&](std::uint64_t value, int digitCount) {
        // Goes from the highest digit to the lowest and keeps leading zeros: 0x4FCF with 4 digits
        // is shifted by 12, 8, 4 and 0, giving 4, F, C, F.
        for (int shift = (digitCount - 1) * 4; shift >= 0; shift -= 4) {
            put(digits[(value >> shift) & 0xF]);
        }
    };
    put('{');
    putHex(guid.data1, 8);
    put('-');
    putHex(guid.data2, 4);
    put('-');
    putHex(guid.data3, 4);
    put('-');
    // The first two bytes of data4 form the fourth group, the other six the last one.
    putHex(guid.data4[0], 2);
    putHex(guid.data4[1], 2);
    put('-');
    for (std::size_t index = 2; index < guid.data4.size(); ++index) {
        putHex(guid.data4[index], 2);
    }
    put('}');
    buffer[position] = u'\0';
    return position + 1;
}

// Does not return an empty name, since it becomes a folder name under Users: after the account and
// USER comes a name made from the user id, such as "user1000".
std::string currentUserName()
{
    struct passwd entry{};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr
        && result->pw_name != nullptr && *result->pw_name != '\0') {
        return result->pw_name;
    }
    const std::string user = environmentValue("USER");
    return user.empty() ? "user" + std::to_string(::getuid()) : user;
}

// No document or no entry for the folder means no seed. An entry that is not an object throws, so
// that a damaged seed is not mistaken for a missing one.
std::optional<FolderSeed> folderSeed(KnownFolder folder)
{
    const auto document = seeds::readSeed(foldersSeed);
    if (document.isNull() || !document->has(knownFolderName(folder))) {
        return std::nullopt;
    }
    const auto entry = document->getObject(knownFolderName(folder));
    if (entry.isNull()) {
        throw std::runtime_error(std::string("malformed folder seed for ") + knownFolderName(folder));
    }
    FolderSeed seed;
    if (entry->has("path")) {
        seed.path = entry->getValue<std::string>("path");
    }
    if (entry->has("failure")) {
        // Read as 64 bits so that an HRESULT may be stored unsigned or signed: 2147500037 and
        // -2147467259 both become E_FAIL.
        seed.failure = static_cast<HRESULT>(entry->getValue<std::int64_t>("failure"));
    }
    return seed;
}

} // namespace oslayer
