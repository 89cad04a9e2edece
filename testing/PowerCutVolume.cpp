/*
 * Makes an ext4 image or a tmpfs, mounts it with the system's own tools run as child processes,
 * and drops its unwritten data through an ioctl. The constructor formats, mounts and fills in that
 * order, and undoes the mount when a step throws. Two members carry the state between calls: an
 * empty image_ marks a tmpfs, which cutPower and remount refuse, and mounted_ says whether there
 * is a mount to undo. After cutPower the volume is of use again only through remount, which mounts
 * the same image anew.
 */
#include "testing/PowerCutVolume.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {
namespace {

// The kernel's ext4 shutdown request (not in the C library's headers): shut the file system down
// without flushing its log.
constexpr unsigned long ext4ShutdownRequest = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t goingFlagsNoLogFlush = 0x2;

// The journal is committed by flushes only (or after five minutes).
constexpr const char* mountOptions = "loop,commit=300";

std::string describe(const std::vector<std::string>& command)
{
    std::string text;
    for (const auto& word : command) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

/// Runs the program (found on PATH, with /usr/sbin and /sbin added, where mkfs lives); throws with
/// its output when it cannot start or does not end with 0.
void run(const std::vector<std::string>& command)
{
    int output[2];
    // Both ends close on exec; the child keeps the write end only as its descriptors 1 and 2,
    // because the copies dup2 makes do not carry the flag.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::string program = command.front();
    // These folders come before PATH: mkfs.ext4 found in /usr/sbin is started as
    // /usr/sbin/mkfs.ext4, while its argv[0] stays mkfs.ext4. A name found in none of them is left
    // for posix_spawnp to look up.
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (::access((folder + command.front()).c_str(), X_OK) == 0) {
            program = folder + command.front();
            break;
        }
    }
    pid_t child = 0;
    const int spawnError = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    if (spawnError == 0) {
        char buffer[4096];
        ssize_t got = 0;
        // The output is read to its end before the child is waited for: a child that writes more
        // than the pipe holds would block, and waitpid with it. The end comes only because this
        // process has closed its own write end.
        while ((got = ::read(output[0], buffer, sizeof buffer)) != 0) {
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else if (errno != EINTR) {
                break;
            }
        }
    }
    ::close(output[0]);
    if (spawnError != 0) {
        throw std::runtime_error("cannot start '" + describe(command) + "': " + std::strerror(spawnError)
                                 + " (is it installed? scripts/install-packages)");
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The status in the message is the raw wait status, not the exit code: on Linux an exit with 1
    // reads as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("'" + describe(command) + "' failed (status " + std::to_string(status) + "): " + text);
    }
}

} // namespace

PowerCutVolume::PowerCutVolume() : PowerCutVolume(Options{}) {}

PowerCutVolume::PowerCutVolume(const Options& options)
{
    if (::geteuid() != 0) {
        throw std::runtime_error("a power-cut volume mounts a loop device, which needs root (CI runs as root)");
    }
    const std::filesystem::path folder(folder_.path());
    image_ = folder / "image";
    mount_ = options.mountAt ? *options.mountAt : folder / "mount";
    try {
        std::filesystem::create_directories(mount_);
        if (options.kind == Kind::Tmpfs) {
            image_.clear();
            run({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(options.sizeBytes), "tmpfs", mount_.string()});
            mounted_ = true;
            if (options.freeBytes) {
                fillLeaving(*options.freeBytes);
            }
            return;
        }
        // resize_file needs an existing file; it sets the length without writing the bytes.
        std::ofstream(image_, std::ios::binary).close();
        std::filesystem::resize_file(image_, options.sizeBytes);
        // No blocks reserved for root (the tests run as root and must meet a full volume), and
        // every table written now rather than by a background thread later.
        run({"mkfs.ext4", "-q", "-F", "-m", "0", "-E", "lazy_itable_init=0,lazy_journal_init=0", image_.string()});
        mount();
        if (options.freeBytes) {
            fillLeaving(*options.freeBytes);
        }
    } catch (...) {
        // No destructor runs for an object whose constructor threw, so a mount already made is
        // undone here, before the finished member folder_ is destroyed on the way out.
        unmount();
        throw;
    }
}

PowerCutVolume::~PowerCutVolume()
{
    // The folder goes after the volume is unmounted.
    unmount();
}

void PowerCutVolume::mount()
{
    run({"mount", "-t", "ext4", "-o", mountOptions, image_.string(), mount_.string()});
    mounted_ = true;
}

// Runs in the destructor and while the constructor handles an exception; run throws on failure, so
// both attempts catch everything to keep the noexcept promise.
void PowerCutVolume::unmount() noexcept
{
    if (!mounted_) {
        return;
    }
    try {
        run({"umount", mount_.string()});
    } catch (...) {
        // Something still holds a file of it open: detached now, gone once that closes.
        try {
            run({"umount", "-l", mount_.string()});
        } catch (...) {
        }
    }
    mounted_ = false;
}

void PowerCutVolume::sync()
{
    const int descriptor = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int result = descriptor < 0 ? -1 : ::syncfs(descriptor);
    // Kept before close, which may change errno. When open failed, this is its error, since syncfs
    // is not called then.
    const int error = errno;
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (result != 0) {
        throw std::system_error(error, std::generic_category(), "syncfs " + mount_.string());
    }
}

// Room is taken in whole blocks, so less than the wish may be left: with blocks of 1024 bytes,
// 8388608 free and 10000 wished, the excess of 8378608 takes 8183 blocks and leaves 9, or 9216
// bytes, even before bookkeeping.
void PowerCutVolume::fillLeaving(std::uint64_t bytesFree)
{
    const auto filler = mount_ / "filler";
    const int descriptor = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + filler.string());
    }
    // Each round takes what is free beyond the wish; the filler's own bookkeeping blocks make a
    // second round (or a third) necessary.
    struct stat info {};
    ::fstat(descriptor, &info);
    // Starts at the filler's present length, as the file is opened without O_TRUNC: a second call
    // extends the filler of the first.
    off_t size = info.st_size;
    for (int round = 0; round < 8 && freeBytes() > bytesFree; ++round) {
        const auto excess = static_cast<off_t>(freeBytes() - bytesFree);
        // posix_fallocate returns its error instead of setting errno, and reserves real blocks
        // where a mere change of length would leave a hole. ENOSPC is let through: the check after
        // the loop decides whether enough was taken.
        if (const int error = ::posix_fallocate(descriptor, size, excess); error != 0 && error != ENOSPC) {
            ::close(descriptor);
            throw std::system_error(error, std::generic_category(), "cannot fill the volume");
        }
        ::fstat(descriptor, &info);
        size = info.st_size;
    }
    ::close(descriptor);
    // Without this a power cut could take the filler away and give the room back.
    sync();
    if (freeBytes() > bytesFree) {
        throw std::runtime_error("cannot fill the volume down to " + std::to_string(bytesFree) + " bytes free: "
                                 + std::to_string(freeBytes()) + " are");
    }
}

void PowerCutVolume::removeFiller()
{
    std::filesystem::remove(mount_ / "filler");
    // Puts the deletion on the disk, so that a later power cut does not bring the filler back.
    sync();
}

void PowerCutVolume::cutPower()
{
    if (image_.empty()) {
        throw std::logic_error("a tmpfs volume has no power to cut");
    }
    // mounted_ stays true: the volume that was shut down is still mounted, and remount or the
    // destructor has to unmount it.
    cutPowerOf(mount_);
}

namespace {

/// The processes that hold something below the folder (an open file or their working folder),
/// as "<pid> <program>" texts, for a busy volume's error.
std::string holdersOf(const std::filesystem::path& folder)
{
    std::string holders;
    // The closing slash keeps neighbours out: the prefix /t/mount/ does not match /t/mount2/a. The
    // working folder gets a slash too, so that the mount folder itself matches.
    const std::string prefix = folder.string() + "/";
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        bool holds = false;
        std::error_code ignored;
        const std::string cwd = std::filesystem::read_symlink(process.path() / "cwd", ignored).string() + "/";
        holds = cwd.rfind(prefix, 0) == 0;
        for (const auto& descriptor : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
            if (holds) {
                break;
            }
            std::error_code unreadable;
            holds = std::filesystem::read_symlink(descriptor.path(), unreadable).string().rfind(prefix, 0) == 0;
        }
        if (holds) {
            holders += " " + pid + " " + std::filesystem::read_symlink(process.path() / "exe", ignored).string() + ";";
        }
    }
    return holders;
}

} // namespace

void PowerCutVolume::remount()
{
    if (image_.empty()) {
        throw std::logic_error("a tmpfs volume cannot be remounted: it would come back empty");
    }
    if (mounted_) {
        // A process that is ending may hold the volume a moment longer.
        for (int attempt = 0;; ++attempt) {
            try {
                // No lazy unmount here, unlike in unmount: a detached file system still in use
                // would live on beside the new mount of the same image.
                run({"umount", mount_.string()});
                break;
            } catch (const std::exception& error) {
                // Attempts 0 to 49 are each followed by a pause of 100 ms, so the volume gets
                // about 5 s to come free; the 51st failure is reported with the holders.
                if (attempt == 50) {
                    throw std::runtime_error(std::string(error.what()) + " held by:" + holdersOf(mount_));
                }
                ::usleep(100 * 1000);
            }
        }
        // Cleared before mounting: when mount throws, the destructor finds nothing to unmount.
        mounted_ = false;
    }
    mount();
}

std::uint64_t PowerCutVolume::freeBytes() const
{
    struct statvfs volume {};
    if (::statvfs(mount_.c_str(), &volume) != 0) {
        throw std::system_error(errno, std::generic_category(), "statvfs " + mount_.string());
    }
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

void cutPowerOf(const std::filesystem::path& pathOnVolume)
{
    std::filesystem::path existing = pathOnVolume;
    int descriptor = -1;
    // A path that does not exist yet gives way to its nearest existing parent: for /v/a/b with
    // only /v there, the third open succeeds. Errors other than ENOENT end the climb, and so does
    // the root, which is its own parent. O_NONBLOCK keeps the open of a pipe from waiting for a
    // writer.
    while ((descriptor = ::open(existing.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENOENT
           && existing.has_parent_path() && existing.parent_path() != existing) {
        existing = existing.parent_path();
    }
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + pathOnVolume.string());
    }
    std::uint32_t flags = goingFlagsNoLogFlush;
    const int result = ::ioctl(descriptor, ext4ShutdownRequest, &flags);
    const int error = errno;
    ::close(descriptor);
    if (result != 0) {
        throw std::system_error(error, std::generic_category(),
                                "cannot cut the power of the volume of " + pathOnVolume.string()
                                    + " (an ext4 volume and root are needed)");
    }
}

} // namespace testing_support
