#pragma once
// Redirection trust, a process-wide mitigation policy as Windows has it (SetProcessMitigationPolicy
// with ProcessRedirectionTrustPolicy and its EnforceRedirectionTrust flag): a program that runs with
// more rights than its user, but works in folders the user can change, is not led by a link the
// user made (a junction on Windows, a symbolic link here) into a folder the user may not change.
//
// Once the process enforces it, every call of the layer that changes what a path names refuses a
// path that leads through a symbolic link at any level, with ERROR_UNTRUSTED_MOUNT_POINT:
// - createFile when the open may change the file or its name: write or delete access, or a
//   disposition other than OPEN_EXISTING (so flushFolder and writeFileDurably too, which are built
//   on it); deleteFile, removeDirectory, createDirectory, moveFile and moveFileEx (both names),
//   replaceFile (every name), createHardLink (both names), copyFile (the copy), setFileAttributes,
//   setHostPermissions, setNamedSecurityInfo (oslayer/security/AccessLists.h).
// - Every folder of the path is looked at without following a link, from the root down (from the
//   working folder for a relative path), and the call then acts inside the folder so found, held
//   open until it is done: a link put in at any level after an earlier look (the caller's, or the
//   call's own search of names without regard to case) cannot lead the call elsewhere.
// - The final name is never followed. A call that acts on the name itself acts on a link standing
//   there (deleteFile removes the link, moveFileEx moves it, setFileAttributes marks it); one that
//   would reach through it is refused: createFile without FILE_FLAG_OPEN_REPARSE_POINT (with the
//   flag it fails as it does without the policy, ERROR_CANT_ACCESS_FILE), setHostPermissions.
// - Opens for reading only, attribute reads, listings and the source of a copy are not affected.
// - Windows trusts a junction that an administrator made. This host cannot tell who made a link
//   (tests run as root, and a link's owner says nothing of who chose where it leads), so every
//   link counts as untrusted, whoever made it and wherever it leads.
// - Once enforced, the policy holds for the life of the process; processes it starts do not
//   inherit it.
//
// The look costs a changing call two system calls for each name it changes where the kernel
// resolves a path without links in one (openat2), and three per folder level where it cannot.

#include "oslayer/Handles.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace oslayer {

/// PROCESS_MITIGATION_POLICY: the policies the layer knows.
enum class ProcessMitigationPolicy : std::int32_t {
    ProcessRedirectionTrustPolicy = 16,
};

/// PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY: its flags word.
struct ProcessMitigationRedirectionTrustPolicy {
    std::uint32_t flags = 0;
};

/// The EnforceRedirectionTrust bit of the flags.
inline constexpr std::uint32_t REDIRECTION_TRUST_ENFORCE = 0x1;

/// SetProcessMitigationPolicy for this process. The buffer is a
/// ProcessMitigationRedirectionTrustPolicy (`length` its size, else ERROR_INVALID_PARAMETER) whose
/// flags hold REDIRECTION_TRUST_ENFORCE or nothing (other bits: ERROR_INVALID_PARAMETER). Enforcing
/// takes effect for every thread at once; asking for less than is enforced already fails with
/// ERROR_ACCESS_DENIED, as the policy cannot be lifted. Another policy: ERROR_NOT_SUPPORTED.
bool setProcessMitigationPolicy(ProcessMitigationPolicy policy, const void* buffer, std::size_t length) noexcept;

/// GetProcessMitigationPolicy for this process (getCurrentProcess(), oslayer/processes/Processes.h; another
/// process: ERROR_NOT_SUPPORTED): the flags in force.
bool getProcessMitigationPolicy(Handle process, ProcessMitigationPolicy policy, void* buffer,
                                std::size_t length) noexcept;

/// A folder that a program reaches past the layer, by paths below it (the settings class's private
/// files). Where the process enforces redirection trust, the folder is opened without following a
/// link at any level and held while the object lives, and path() leads through what is held: what
/// is made, written, renamed or deleted below it stays in that folder, whatever link is put on the
/// way afterwards. Elsewhere path() is the folder as given.
class HeldFolder {
public:
    HeldFolder();
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    /// Finds and holds the folder. ERROR_SUCCESS; ERROR_UNTRUSTED_MOUNT_POINT (counted) when a level
    /// of it is a link; ERROR_PATH_NOT_FOUND when a level is missing or no folder; another error the
    /// host gave. path() is empty until this succeeded.
    ErrorCode open(const std::string& folder) noexcept;

    /// The path to work below.
    const std::string& path() const noexcept { return path_; }

private:
    struct Held;
    std::unique_ptr<Held> held_;
    std::string path_;
};

/// How many calls of this process the policy has refused so far. Windows records each refusal in
/// its event log; here a program asks this to tell a refusal from other failures after the fact.
std::uint64_t untrustedMountPointRefusals() noexcept;

} // namespace oslayer
