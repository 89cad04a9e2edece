#include "foundation/settings/SettingsFilesInternal.h"

#include "foundation/settings/SettingsValues.h"
#include "logging/LogTemplate.h"

#include <QDir>

namespace holvex::file_system::internals {

bool makeCopy(QTemporaryFile& copy, std::string_view bytes)
{
    return copy.open() && copy.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size())
           && copy.flush();
}

std::unique_ptr<QTemporaryFile> scratchFile(std::string_view bytes)
{
    auto file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/orv-settings-XXXXXX"));
    if (!makeCopy(*file, bytes)) {
        logging::logWarning("No private file can be made in '{}' to work on settings: {}",
                            QDir::tempPath().toStdString(), file->errorString().toStdString());
        return nullptr;
    }
    file->close();
    return file;
}

std::optional<ParsedSettings> parseSettings(std::string_view bytes)
{
    ParsedSettings parsed;
    parsed.copy = scratchFile(bytes);
    if (!parsed.copy) {
        return std::nullopt;
    }
    parsed.settings = std::make_unique<QSettings>(parsed.copy->fileName(), QSettings::IniFormat);
    parsed.settings->setIniCodec(settingsTextCodec());
    // The sections are parsed when first asked for, and only then is a damaged line found.
    parsed.settings->allKeys();
    parsed.whole = parsed.settings->status() == QSettings::NoError;
    return parsed;
}

} // namespace holvex::file_system::internals
