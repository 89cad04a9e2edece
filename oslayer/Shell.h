#pragma once
// Starting programs through the shell (ShellExecuteExW) and the consent policy of the "runas" verb.
//
// The "runas" verb asks the user for consent before the program starts elevated. This host has no
// consent prompt: the machine's consent policy answers instead. It is "accept" unless a machine root
// seeds another one (the "consent" document):
// - accept: the program is started (with the rights of the caller: the host cannot raise them);
// - decline: nothing starts, the call fails with ERROR_CANCELLED, as when the user says no;
// - fail: nothing starts, the call fails with the seeded error.
// Every other verb (none, "open") starts the program without asking.
//
// The program is started with the parameters split into arguments by Windows' command-line rules,
// in the given folder (the caller's when empty); with SEE_MASK_NOCLOSEPROCESS the new process's
// handle is handed back.

#include "oslayer/Handles.h"

#include <cstdint>
#include <optional>
#include <string>

namespace oslayer {

inline constexpr std::uint32_t SEE_MASK_NOCLOSEPROCESS = 0x00000040;
inline constexpr std::uint32_t SEE_MASK_NOASYNC = 0x00000100;
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;

/// SHELLEXECUTEINFOW, with UTF-8 texts.
struct ShellExecuteInfo {
    std::uint32_t mask = 0;
    Handle window = NULL_HANDLE;
    std::string verb;
    std::string file;
    std::string parameters;
    std::string directory;
    int show = SW_SHOWNORMAL;
    /// Out: greater than 32 on success, as on Windows.
    std::uintptr_t instanceResult = 0;
    /// Out: the new process, with SEE_MASK_NOCLOSEPROCESS; the caller closes it.
    Handle process = NULL_HANDLE;
};

/// ShellExecuteExW: true when the program started. False with the last error: ERROR_CANCELLED (consent
/// declined), the seeded error (consent fails), ERROR_FILE_NOT_FOUND, ERROR_DIRECTORY,
/// ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT ...; ERROR_NO_ASSOCIATION for a verb it does not know.
bool shellExecuteEx(ShellExecuteInfo& info) noexcept;

enum class ConsentPolicy { Accept, Decline, Fail };

struct Consent {
    ConsentPolicy policy = ConsentPolicy::Accept;
    ErrorCode failure = 0; ///< the error of ConsentPolicy::Fail
};

/// The machine's consent policy ("accept" when nothing is seeded or the seed is malformed).
Consent consentPolicy();
/// Seeds the consent policy. Throws std::runtime_error without a machine root.
void seedConsentPolicy(const Consent& consent);

/// "accept", "decline", "fail"; and back (nothing for another text).
const char* consentPolicyName(ConsentPolicy policy) noexcept;
std::optional<ConsentPolicy> consentPolicyFromName(const std::string& name);

} // namespace oslayer
