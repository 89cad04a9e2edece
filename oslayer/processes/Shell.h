#pragma once
// Starting programs through the shell (ShellExecuteExW) and the consent policy of the "runas" verb.
//
// The "runas" verb asks the user for consent before the program starts elevated. This host has no
// consent prompt: the machine's consent policy answers instead. It is "accept" unless a machine root
// seeds another one (the "consent" document):
// - accept: the program is started (with the rights of the caller: the host cannot raise them);
// - decline: nothing starts, the call fails with ERROR_CANCELLED, as when the user says no;
// - fail: nothing starts, the call fails with the seeded error.
// Every other verb (none, "open") starts the program without asking. Under a machine root each
// prompt is recorded (the "consent-prompts" document) with what it showed and the answer, so a test
// can tell what the user was asked to allow.
//
// The program is started with the parameters split into arguments by Windows' command-line rules,
// in the given folder (the caller's when empty); with SEE_MASK_NOCLOSEPROCESS the new process's
// handle is handed back. A program started through "runas" counts as elevated in the layer's
// process model (its token says so), though the host cannot raise its rights.
//
// A shortcut (.lnk, oslayer/files/Shortcuts.h) starts its target with the shortcut's arguments followed by
// the parameters, in the shortcut's folder when it names one. With no verb or "open", an existing
// folder or a file that cannot run is shown by the machine's opener program, started with the path
// as its one argument: "xdg-open" on this host, or the program a machine root seeds (the "opener"
// document).

#include "oslayer/Handles.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

/// ShellExecuteW: greater than 32 on success; else SE_ERR_FNF (2), SE_ERR_PNF (3),
/// SE_ERR_ACCESSDENIED (5, also for declined consent), ERROR_BAD_FORMAT (11), SE_ERR_NOASSOC (31), or
/// 0 for another failure, with the last error as shellExecuteEx leaves it.
std::uintptr_t shellExecute(Handle window, const std::string& verb, const std::string& file,
                            const std::string& parameters, const std::string& directory, int show) noexcept;

/// The program that shows folders and documents (seeded, or the host's).
std::string shellOpener();

enum class ConsentPolicy { Accept, Decline, Fail };

struct Consent {
    ConsentPolicy policy = ConsentPolicy::Accept;
    ErrorCode failure = 0; ///< the error of ConsentPolicy::Fail
};

/// The machine's consent policy ("accept" when nothing is seeded or the seed is malformed). Each
/// prompt shown is recorded under the machine root (oslayer/seeds/ShellSeeds.h reads them back).
Consent consentPolicy();

/// "accept", "decline", "fail"; and back (nothing for another text).
const char* consentPolicyName(ConsentPolicy policy) noexcept;
std::optional<ConsentPolicy> consentPolicyFromName(const std::string& name);

} // namespace oslayer
