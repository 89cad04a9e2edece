#pragma once
// A small journaling file system for one test, whose power can be cut: an ext4 image in a new
// temporary folder, mounted through a loop device (root is needed, as in CI). Cutting the power
// shuts the file system down without writing its journal (EXT4_IOC_SHUTDOWN with
// EXT4_GOING_FLAGS_NOLOGFLUSH): every write that is not yet on the disk is lost, as in a power
// cut, while what was flushed stays. Remounting then shows what a machine would find after it.
//
// The journal is committed only when something asks for it (a flush) or after five minutes, so
// that a write nobody flushed is reliably lost, and a test that shows it can fail.
//
// A volume can also be a tmpfs of the same size (memory, whole pages), for the full-disk cases:
// its power cannot be cut, nor can it be remounted.
//
// Where loop devices or mounting cannot be had, construction throws std::runtime_error saying
// why: a test that needs the volume fails with the reason, it is never skipped.

#include "testing/TemporaryDirectory.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace testing_support {

class PowerCutVolume {
public:
    enum class Kind { Ext4, Tmpfs };

    struct Options {
        /// The size of the image, the volume's metadata and journal included.
        std::uint64_t sizeBytes = 16u * 1024 * 1024;
        /// When set, the volume is filled (by the file "filler" at its root, on the disk before the
        /// constructor returns) until no more than this many bytes are free.
        std::optional<std::uint64_t> freeBytes;
        /// An existing empty folder to mount the volume at, instead of one of its own (so that a
        /// folder the programs know lies on it).
        std::optional<std::filesystem::path> mountAt;
        Kind kind = Kind::Ext4;
    };

    PowerCutVolume();
    explicit PowerCutVolume(const Options& options);
    /// Unmounts the volume (also after a power cut) and removes the image and its folder.
    ~PowerCutVolume();
    PowerCutVolume(const PowerCutVolume&) = delete;
    PowerCutVolume& operator=(const PowerCutVolume&) = delete;

    /// The folder the volume is mounted at.
    const std::filesystem::path& path() const { return mount_; }

    /// Puts every write made so far on the disk, as an orderly shutdown would (for a test's own
    /// setting up before the steps it cuts the power of).
    void sync();

    /// Fills the volume (the file "filler" at its root, on the disk when it returns) until no more
    /// than the bytes given are free.
    void fillLeaving(std::uint64_t bytesFree);

    /// Deletes the filler: the room it took is free again.
    void removeFiller();

    /// Cuts the power: every write of the volume not yet on the disk is dropped, and the volume
    /// answers every later call with an I/O error until it is remounted.
    void cutPower();

    /// Unmounts and mounts the volume again (replaying its journal, as the next start would).
    /// Every file of the volume must be closed.
    void remount();

    /// The bytes free to the caller now.
    std::uint64_t freeBytes() const;

private:
    void mount();
    void unmount() noexcept;

    TemporaryDirectory folder_{"orv-volume"};
    std::filesystem::path image_;
    std::filesystem::path mount_;
    bool mounted_ = false;
};

/// Cuts the power of the ext4 volume that holds the path (see PowerCutVolume::cutPower), for a
/// program of a test that chooses its own moment (e.g. a child at a chosen step, before it kills
/// itself). Throws std::runtime_error saying why when it cannot.
void cutPowerOf(const std::filesystem::path& pathOnVolume);

} // namespace testing_support
