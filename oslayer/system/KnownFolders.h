#pragma once
// Known folders (SHGetKnownFolderPath) and shell folders (SHGetFolderPathW).
//
// Where the folders are:
// - with a machine root R, for the process's user U (the host account name):
//     LocalAppData  R/Users/U/AppData/Local
//     Profile       R/Users/U
//     Documents     R/Users/U/Documents
//     ProgramData   R/ProgramData
// - otherwise the usual places of this host:
//     LocalAppData  $XDG_DATA_HOME, else $HOME/.local/share
//     Profile       $HOME, else the account's home folder
//     Documents     the profile's "Documents"
//     ProgramData   /var/lib
// The folders are named, not created. Under a machine root a folder can be seeded to another path
// or to fail with a chosen HRESULT (the "folders" document, see setFolderSeed).

#include "oslayer/Handles.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oslayer {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

/// HRESULT_FROM_WIN32.
constexpr HRESULT hresultFromWin32(ErrorCode code)
{
    return code == 0 ? S_OK : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    friend bool operator==(const Guid& left, const Guid& right)
    {
        return left.data1 == right.data1 && left.data2 == right.data2 && left.data3 == right.data3
            && left.data4 == right.data4;
    }
};

inline constexpr Guid FOLDERID_LocalAppData{0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr Guid FOLDERID_Profile{0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
inline constexpr Guid FOLDERID_Documents{0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
inline constexpr Guid FOLDERID_ProgramData{0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_PROFILE = 0x0028;

inline constexpr std::uint32_t SHGFP_TYPE_CURRENT = 0;

/// The folders the layer knows, by the names the seeds and the orv-oslayer tool use.
enum class KnownFolder { LocalAppData, Profile, Documents, ProgramData };

/// "LocalAppData", "Profile", "Documents", "ProgramData".
const char* knownFolderName(KnownFolder folder) noexcept;
/// The folder of a name (exact), or nothing.
std::optional<KnownFolder> knownFolderFromName(const std::string& name);
std::vector<KnownFolder> allKnownFolders();
/// The folder's KNOWNFOLDERID.
Guid knownFolderId(KnownFolder folder) noexcept;

/// SHGetKnownFolderPath: S_OK and the folder as UTF-8, or a failing HRESULT (E_INVALIDARG for an
/// identifier the layer does not know, E_FAIL when the host gives no folder, or the seeded one).
/// Only the calling user's folders exist: a token other than NULL_HANDLE fails with E_INVALIDARG.
HRESULT shGetKnownFolderPath(const Guid& folderId, std::uint32_t flags, Handle token, std::string& path);

/// SHGetFolderPathW: as above for a CSIDL number (flags such as CSIDL_FLAG_CREATE in the high bits
/// are ignored).
HRESULT shGetFolderPath(int csidl, Handle token, std::uint32_t flags, std::string& path);

/// StringFromGUID2: writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and a terminating zero and
/// answers the characters written including the zero (39), or 0 when the buffer is too small.
int stringFromGuid2(const Guid& guid, char16_t* buffer, int capacity) noexcept;

/// The user name of the calling process (the host account), as the per-user folders use it.
std::string currentUserName();

/// What a folder is seeded to: a path, or a failure with an HRESULT.
struct FolderSeed {
    std::optional<std::string> path;
    std::optional<HRESULT> failure;
};

/// The seed of the machine root for a folder (oslayer/seeds/FolderSeeds.h sets it). Throws
/// std::runtime_error for a malformed seed document.
std::optional<FolderSeed> folderSeed(KnownFolder folder);

} // namespace oslayer
