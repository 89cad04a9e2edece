#pragma once
// A lock file: a small file in a per-user locks folder holding the decimal process id of the
// instance that owns it, with no sign, leading zeros, line end or anything else. A reader skips
// leading blanks and text after the number; an empty file, one with no number first or an id too
// large for 32 bits names no owner, so it is stale and taken over. A file whose owner has ended, or
// whose owner now runs a program whose path does not end in the lock's name, is stale and is taken
// over by the next lock. So is anything at the path that is not a regular file (a link, a device, a
// pipe): it names no owner, and the lock replaces it by a file of its own. A
// regular file that cannot be read (held by another handle, denied) names an unknown owner instead:
// it is neither stale nor taken over, and stays as it is.
//
// Processes that lock the same file at the same moment take turns (a named mutex derived from the
// path is held while the file is checked and written), so exactly one of them finds it free or
// stale and writes it; the others find it owned. Where that mutex cannot be made, the lock goes on
// unguarded after a warning.

#include "foundation/Optional.h"
#include "platform/ProcessLaunching.h"
#include "platform/SingleInstanceErrors.h"

#include <functional>
#include <string>

namespace holvex::single_instance {

class LockFile {
public:
    using PidProvider = std::function<process_launching::Pid()>;
    using RunningProcessProvider = std::function<bool(process_launching::Pid)>;
    using ProcessPathProvider = std::function<std::string(process_launching::Pid)>;

    /// `name` is the program file name the lock belongs to (a live owner's program path ends in
    /// it); the file is <locks folder>/<file name, or the name when none is given>.lock. Nothing on
    /// disk changes. LockFileError when a provider is missing.
    LockFile(const std::string& locksFolder, const fundamentals::Optional<std::string>& fileName, std::string name,
             PidProvider processId, RunningProcessProvider isRunning, ProcessPathProvider processPath);

    LockFile(LockFile&&) = default;
    LockFile& operator=(LockFile&&) = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    const std::string& fileName() const { return fileName_; }

    /// Whether the file exists; empty after a logged failure.
    fundamentals::Optional<bool> exists() const;
    /// The owner named in the file; empty (logged) when there is no file, it names no owner or it
    /// cannot be read.
    fundamentals::Optional<process_launching::Pid> readPid() const;
    /// Whether that owner leaves the lock free: none, an ended process, or one that runs another
    /// program; never this process. Errors of the providers pass through.
    bool isStale(const fundamentals::Optional<process_launching::Pid>& pid) const;
    /// isStale of the owner in the file; empty after a logged failure, also when the file is there
    /// but cannot be read (its owner is unknown).
    fundamentals::Optional<bool> isStale() const;
    /// Whether the file names this process; empty after a logged failure, as for isStale.
    fundamentals::Optional<bool> isOwned() const;

    /// Makes the file hold this process's id, created anew without following a link at the path.
    /// LockFileOwned when a live owner or this process holds it already, when the path cannot be
    /// looked at or the file there cannot be read (its owner is unknown; the file is left as it
    /// is), or when another process is still taking it over after ten seconds; LockFileError when
    /// a provider fails the check or the file cannot be written.
    void lock();
    /// Deletes the file when this process owns it; logs failures, never throws.
    void release() noexcept;

private:
    /// readPid; `unreadable` tells a regular file that could not be read (held, denied, failing)
    /// apart from one that names no owner.
    fundamentals::Optional<process_launching::Pid> readOwner(bool& unreadable) const;
    void writeFile();

    std::string name_;
    std::string fileName_;
    std::string path_;
    PidProvider processId_;
    RunningProcessProvider isRunning_;
    ProcessPathProvider processPath_;
};

} // namespace holvex::single_instance
