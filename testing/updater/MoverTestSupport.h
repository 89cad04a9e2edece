#pragma once
// Shared by the mover's tests: a component whose files are installed in one version and
// downloaded in another, with the digests the manifest would give, the whole content of a folder
// for comparing installs byte for byte, a file held open as another program holds it, and the
// pending deletions an update listed.

#include "oslayer/files/FileHandles.h"
#include "testing/FileContents.h"
#include "updater/install/SelfUpdateSettings.h"
#include "updater/shared/UpdatableComponent.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mover_test {

namespace fs = std::filesystem;

inline std::string digest(const std::string& bytes, QCryptographicHash::Algorithm algorithm)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), algorithm).toHex().toStdString();
}

/// One file of the component: its content before the update (none for a new file) and after.
struct FileVersions {
    std::string path;
    std::optional<std::string> before;
    std::string after;
};

/// Every regular file and link below the folder (relative path, content; a link gives "->" and its
/// target), folders left out.
inline std::map<std::string, std::string> tree(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    if (!fs::exists(folder)) {
        return entries;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_symlink()) {
            entries[relative] = "->" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            entries[relative] = testing_support::readFile(entry.path());
        }
    }
    return entries;
}

/// The install and download folders of one component: `install` holds the files' earlier
/// versions, `download/<id>` their new ones, and the component lists every file with the new
/// version's size and digests.
struct ComponentFixture {
    ComponentFixture(const fs::path& root, std::vector<FileVersions> versions,
                     const std::string& id = holvex::updater_shared::launcherComponentId)
        : install(root / "install"), download(root / "download"), files(std::move(versions))
    {
        component = std::make_shared<holvex::updater_shared::UpdatableComponent>();
        component->id = id;
        component->installPath = install.string();
        component->updateChannel = "master";
        component->remoteVersion = "2.0.0.0";
        fs::create_directories(install);
        for (const FileVersions& file : files) {
            if (file.before) {
                testing_support::writeFile(install / file.path, *file.before);
            }
            testing_support::writeFile(download / id / file.path, file.after);
            auto record = std::make_shared<holvex::updater_shared::UpdatableFile>();
            record->path = file.path;
            record->resource = file.path;
            record->size = file.after.size();
            record->sha256 = digest(file.after, QCryptographicHash::Sha256);
            record->hash = digest(file.after, QCryptographicHash::Md5);
            component->files.push_back(record);
        }
    }

    std::map<std::string, std::string> before() const
    {
        std::map<std::string, std::string> expected;
        for (const FileVersions& file : files) {
            if (file.before) {
                expected[file.path] = *file.before;
            }
        }
        return expected;
    }

    std::map<std::string, std::string> after() const
    {
        std::map<std::string, std::string> expected;
        for (const FileVersions& file : files) {
            expected[file.path] = file.after;
        }
        return expected;
    }

    fs::path install;
    fs::path download;
    std::vector<FileVersions> files;
    std::shared_ptr<holvex::updater_shared::UpdatableComponent> component;
};

/// A file held open as a running program, an editor or a scanner holds it: reading and writing
/// shared, deletion (and so renaming and replacing) not, until released. The layer's share modes
/// hold between handles of one process as between processes.
class HeldFile {
public:
    explicit HeldFile(const fs::path& path, std::uint32_t share = oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE)
        : handle_(oslayer::createFile(path.string(), oslayer::GENERIC_READ, share, oslayer::OPEN_EXISTING, 0))
    {
        if (handle_ == oslayer::INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot hold " + path.string());
        }
    }
    ~HeldFile() { release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    void release()
    {
        if (handle_ != oslayer::INVALID_HANDLE_VALUE) {
            oslayer::closeHandle(handle_);
            handle_ = oslayer::INVALID_HANDLE_VALUE;
        }
    }

private:
    oslayer::Handle handle_;
};

/// Five files of a version 1 install and their version 2, the second in a subfolder.
inline std::vector<FileVersions> fiveFiles()
{
    return {
        {"ORVlauncher.exe", std::string("launcher v1"), "launcher v2 with more bytes"},
        {"data/resources.pak", std::string("resources v1"), "resources v2"},
        {"Qt5Core.dll", std::string("qt v1"), "qt v2"},
        {"libcrypto-3.dll", std::string("crypto v1"), std::string("crypto v2\0\xff", 11)},
        {"launcher-language.json", std::string("{\"v\":1}"), "{\"v\":2}"},
    };
}

/// A run's command line naming the component's install folder, and its configuration over that
/// and the component's download folder (which holds the command line by reference).
struct RunConfiguration {
    RunConfiguration(const ComponentFixture& component, const std::string& prefetchFolder)
        : configuration(component.download.string(), prefetchFolder, options)
    {
        options.setClientUpdatePath(component.install.string());
    }
    RunConfiguration(const RunConfiguration&) = delete;
    RunConfiguration& operator=(const RunConfiguration&) = delete;

    holvex::commandline::CmdlineOptions options{std::vector<std::string>{}};
    orv::updater_components::UpdaterConfiguration configuration;
};

/// The paths that self-update.ini in the launcher folder's config folder lists as pending deletions
/// of the component. Throws std::runtime_error when the file cannot be read.
inline std::vector<std::string> pendingDeletions(const fs::path& launcherFolder, const char* id)
{
    std::vector<std::string> pending;
    const orv::updater_components::SelfUpdateSettingsFile record((launcherFolder / "config" / "self-update.ini").string());
    const bool read = record.read([&](QSettings& settings) {
        for (const auto& entry : orv::updater_components::readPendingDeletions(settings, id)) {
            pending.push_back(entry.path);
        }
    });
    if (!read) {
        throw std::runtime_error("self-update.ini cannot be read");
    }
    return pending;
}

} // namespace mover_test
