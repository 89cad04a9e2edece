#include "foundation/SettingsFiles.h"

#include "foundation/DurableFile.h"
#include "foundation/FileOperations.h"
#include "foundation/FileReading.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"

#include <QEvent>

#include <filesystem>
#include <system_error>

namespace holvex::file_system {

namespace {

/// A private copy of the bytes, made new under a name of its own; false when it cannot be made.
bool makeCopy(QTemporaryFile& copy, const std::string& bytes)
{
    return copy.open() && copy.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size())
           && copy.flush();
}

} // namespace

bool readSettingsSnapshot(const std::string& path, const std::function<void(QSettings&)>& read)
{
    const fundamentals::Optional<std::string> bytes = readFile(path);
    QTemporaryFile copy;
    if (!bytes || !makeCopy(copy, *bytes)) {
        return false;
    }
    QSettings settings(copy.fileName(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    read(settings);
    return true;
}

namespace internal {

SettingsCopy::SettingsCopy(const QString& path) : path_(path)
{
    if (path.isEmpty()) {
        return;
    }
    const std::string file = path.toStdString();
    fundamentals::Optional<std::string> bytes = readFile(file);
    if (!bytes) {
        // Nothing there yet: the settings start empty and make the file. Anything else there is
        // left alone.
        if (const std::string problem = wholeFileProblem(file); problem != "it does not exist") {
            logging::logWarning("The settings file '{}' is not used, as {}; the defaults apply.",
                                logging::outsideText(file), problem.empty() ? "it cannot be read" : problem);
            return;
        }
        bytes = std::string();
    }
    if (!makeCopy(copy_, *bytes)) {
        logging::logWarning("The settings file '{}' cannot be copied to work on; the defaults apply.",
                            logging::outsideText(file));
        return;
    }
    writable_ = true;
    written_ = std::move(*bytes);
}

QString SettingsCopy::copyPath() const
{
    return writable_ ? copy_.fileName() : QString();
}

} // namespace internal

CopiedSettings::CopiedSettings(const QString& path)
    : internal::SettingsCopy(path), QSettings(copyPath(), QSettings::IniFormat)
{
    setIniCodec("UTF-8");
}

CopiedSettings::~CopiedSettings()
{
    commit();
}

bool CopiedSettings::commit()
{
    if (!writable_) {
        return true;
    }
    sync();
    const fundamentals::Optional<std::string> bytes = readFile(copy_.fileName().toStdString());
    if (!bytes || *bytes == written_) {
        return true;
    }
    // As the settings class itself would, the first write makes the file's folders (a fresh
    // installation has no config folder yet); what stands in their way is left alone.
    const std::filesystem::path file = path_.toStdString();
    std::error_code error;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), error);
    }
    if (error) {
        logging::logError("Could not make the folder of '{}': {}", file.string(), error.message());
        return false;
    }
    if (!writeFileDurably(file.string(), *bytes)) {
        return false;
    }
    written_ = *bytes;
    return true;
}

bool CopiedSettings::event(QEvent* event)
{
    const bool handled = QSettings::event(event);
    if (event->type() == QEvent::UpdateRequest) {
        commit();
    }
    return handled;
}

} // namespace holvex::file_system
