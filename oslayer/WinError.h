#pragma once
// Windows error numbers and the calling thread's last error, as the layer's callers expect them.

#include <cstdint>
#include <string>

namespace oslayer {

using ErrorCode = std::uint32_t;

inline constexpr ErrorCode ERROR_SUCCESS = 0;
inline constexpr ErrorCode ERROR_INVALID_FUNCTION = 1;
inline constexpr ErrorCode ERROR_FILE_NOT_FOUND = 2;
inline constexpr ErrorCode ERROR_PATH_NOT_FOUND = 3;
inline constexpr ErrorCode ERROR_ACCESS_DENIED = 5;
inline constexpr ErrorCode ERROR_INVALID_HANDLE = 6;
inline constexpr ErrorCode ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr ErrorCode ERROR_INVALID_DATA = 13;
inline constexpr ErrorCode ERROR_OUTOFMEMORY = 14;
inline constexpr ErrorCode ERROR_NOT_SAME_DEVICE = 17;
inline constexpr ErrorCode ERROR_NO_MORE_FILES = 18;
inline constexpr ErrorCode ERROR_SHARING_VIOLATION = 32;
inline constexpr ErrorCode ERROR_LOCK_VIOLATION = 33;
inline constexpr ErrorCode ERROR_HANDLE_EOF = 38;
inline constexpr ErrorCode ERROR_NOT_SUPPORTED = 50;
inline constexpr ErrorCode ERROR_FILE_EXISTS = 80;
inline constexpr ErrorCode ERROR_INVALID_PARAMETER = 87;
inline constexpr ErrorCode ERROR_DISK_FULL = 112;
inline constexpr ErrorCode ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr ErrorCode ERROR_INVALID_NAME = 123;
inline constexpr ErrorCode ERROR_DIR_NOT_EMPTY = 145;
inline constexpr ErrorCode ERROR_BAD_PATHNAME = 161;
inline constexpr ErrorCode ERROR_ALREADY_EXISTS = 183;
inline constexpr ErrorCode ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr ErrorCode ERROR_MORE_DATA = 234;
inline constexpr ErrorCode ERROR_WAIT_TIMEOUT = 258;
inline constexpr ErrorCode ERROR_NO_MORE_ITEMS = 259;
inline constexpr ErrorCode ERROR_DIRECTORY = 267;
inline constexpr ErrorCode ERROR_NOT_OWNER = 288;
inline constexpr ErrorCode ERROR_UNTRUSTED_MOUNT_POINT = 448;
inline constexpr ErrorCode ERROR_NEGATIVE_SEEK = 131;
inline constexpr ErrorCode ERROR_PARTIAL_COPY = 299;
inline constexpr ErrorCode ERROR_NOACCESS = 998;
inline constexpr ErrorCode ERROR_CANT_ACCESS_FILE = 1920;
inline constexpr ErrorCode ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr ErrorCode ERROR_NO_TOKEN = 1008;
inline constexpr ErrorCode ERROR_BADKEY = 1010;
inline constexpr ErrorCode ERROR_CANNOT_OPEN_KEY = 1011;
inline constexpr ErrorCode ERROR_KEY_DELETED = 1018;
inline constexpr ErrorCode ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr ErrorCode ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr ErrorCode ERROR_ELEVATION_REQUIRED = 740;
inline constexpr ErrorCode ERROR_ACCESS_DISABLED_BY_POLICY = 1260;
inline constexpr ErrorCode ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr ErrorCode ERROR_BAD_TOKEN_TYPE = 1349;
inline constexpr ErrorCode ERROR_CANCELLED = 1223;
inline constexpr ErrorCode ERROR_NOT_FOUND = 1168;
inline constexpr ErrorCode ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr ErrorCode ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr ErrorCode ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr ErrorCode ERROR_INVALID_SID = 1337;
inline constexpr ErrorCode ERROR_NONE_MAPPED = 1332;
inline constexpr ErrorCode ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr ErrorCode ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr ErrorCode ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr ErrorCode ERROR_NO_SECURITY_ON_OBJECT = 1350;
inline constexpr ErrorCode ERROR_TIMEOUT = 1460;
inline constexpr ErrorCode ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr ErrorCode ERROR_INVALID_FLAGS = 1004;
inline constexpr ErrorCode ERROR_BAD_EXE_FORMAT = 193;
inline constexpr ErrorCode ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr ErrorCode ERROR_INVALID_OWNER = 1307;
inline constexpr ErrorCode ERROR_INVALID_ACL = 1336;
inline constexpr ErrorCode ERROR_UNKNOWN_REVISION = 1305;
inline constexpr ErrorCode ERROR_NO_IMPERSONATION_TOKEN = 1309;
inline constexpr ErrorCode ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr ErrorCode ERROR_GENERIC_NOT_MAPPED = 1360;
inline constexpr ErrorCode ERROR_BADDB = 1009;
inline constexpr ErrorCode ERROR_NOT_LOCKED = 158;
inline constexpr ErrorCode ERROR_NO_ASSOCIATION = 1155;
inline constexpr ErrorCode ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr ErrorCode ERROR_UNABLE_TO_REMOVE_REPLACED = 1175;
inline constexpr ErrorCode ERROR_UNABLE_TO_MOVE_REPLACEMENT = 1176;
inline constexpr ErrorCode ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 = 1177;
inline constexpr ErrorCode ERROR_IO_DEVICE = 1117;

/// The calling thread's last error (GetLastError / SetLastError).
ErrorCode getLastError() noexcept;
void setLastError(ErrorCode code) noexcept;

/// Sets the last error and answers false: the failure return of the calls that answer a BOOL.
inline bool failWith(ErrorCode code) noexcept
{
    setLastError(code);
    return false;
}

/// The system's message for an error number (FormatMessage); empty when the layer knows none.
std::string errorMessage(ErrorCode code);

/// Maps an errno value to the nearest Windows error number.
ErrorCode fromErrno(int errnoValue) noexcept;

} // namespace oslayer
