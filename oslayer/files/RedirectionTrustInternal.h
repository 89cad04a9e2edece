#pragma once
// What the layer's changing file calls use of redirection trust (oslayer/files/RedirectionTrust.h): the
// folder a call acts in, found without following a link and held open while the call acts there.

#include "oslayer/WinError.h"

#include <string>

namespace oslayer::internals {

struct FoundEntry;

/// Whether this process enforces redirection trust.
bool redirectionTrustEnforced() noexcept;

/// ERROR_UNTRUSTED_MOUNT_POINT, counted as one refusal (untrustedMountPointRefusals).
ErrorCode refuseUntrustedMountPoint() noexcept;

/// The path of one entry as a changing call gives it to the host. Where the process enforces
/// redirection trust, the entry's folder is opened without following a link at any level and held
/// while the object lives, and the path the host gets leads through that descriptor
/// ("/proc/self/fd/<n>/<name>", which the host resolves to the folder itself): a link put in above
/// the entry afterwards changes nothing of where the call acts. A path such an object gave (while
/// it lives) may be given again: its folder is taken as it is held. Elsewhere the path is kept as
/// it is.
class TrustedPath {
public:
    TrustedPath() = default;
    ~TrustedPath();
    TrustedPath(const TrustedPath&) = delete;
    TrustedPath& operator=(const TrustedPath&) = delete;

    /// Finds and holds the folder of the path. ERROR_SUCCESS; ERROR_UNTRUSTED_MOUNT_POINT (counted)
    /// when a folder on the way is a link; ERROR_PATH_NOT_FOUND when one is missing or no folder;
    /// another error the host gave. path() is the path as given until this succeeded.
    ErrorCode open(const std::string& path) noexcept;

    /// The path for the host's calls.
    const std::string& path() const noexcept { return path_; }

    /// Whether a symbolic link stands at the final name now, looked at inside the held folder.
    bool nameIsLink() const noexcept;

private:
    void close() noexcept;

    int folder_ = -1;
    std::string path_;
};

/// For a call that changes the entry the name search found: holds its folder in `trusted`
/// (TrustedPath::open) and answers what the call then fails with, ERROR_UNTRUSTED_MOUNT_POINT before
/// the search's own error for a missing entry, and that before the folder's; ERROR_SUCCESS to go on.
ErrorCode trustFoundEntry(TrustedPath& trusted, const FoundEntry& found) noexcept;

/// chmod of the entry at the path itself, never of what a link there leads to: 0, ELOOP for a link,
/// or another errno value.
int changeMode(const std::string& path, unsigned mode) noexcept;

/// For the layer's own tests, which enforce the policy one test at a time in their process: lifts
/// it again (nothing else can).
void liftRedirectionTrust() noexcept;

/// For the layer's own tests: finds folders by opening one level after the other, as on a kernel
/// without openat2, or (false) as the kernel allows.
void walkEachLevel(bool each) noexcept;

} // namespace oslayer::internals
