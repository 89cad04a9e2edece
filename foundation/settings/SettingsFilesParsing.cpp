#include "foundation/settings/SettingsFilesInternal.h"

#include "foundation/settings/SettingsFilesText.h"
#include "foundation/settings/SettingsValues.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "oslayer/files/FileNames.h"
#include "oslayer/files/RedirectionTrust.h"
#include "oslayer/WinError.h"

#include <QDir>

namespace holvex::file_system::internals {

namespace {

/// The temporary folder as the environment names it (the settings class's own answer has links on
/// the way resolved already), held while the file in it lives: a base of the file, so that it is
/// destroyed after the file has removed itself.
struct HeldTemporaryFolder {
    oslayer::HeldFolder folder;
    oslayer::ErrorCode folderError = folder.open(oslayer::getTempPath());
};

/// A file of its own name in the held temporary folder (none is made when it cannot be held).
class ScratchFile : private HeldTemporaryFolder, public QTemporaryFile {
public:
    ScratchFile()
        : QTemporaryFile(QDir::cleanPath(QString::fromStdString(folder.path())) + QStringLiteral("/orv-settings-XXXXXX"))
    {
    }

    bool make(std::string_view bytes)
    {
        return folderError == oslayer::ERROR_SUCCESS && open()
               && write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size())
               && flush();
    }

    std::string problem() const
    {
        return folderError != oslayer::ERROR_SUCCESS
                   ? fmt::format("{} ({})", oslayer::errorMessage(folderError), folderError)
                   : errorString().toStdString();
    }
};

} // namespace

std::unique_ptr<QTemporaryFile> scratchFile(std::string_view bytes)
{
    auto file = std::make_unique<ScratchFile>();
    if (!file->make(bytes)) {
        logging::logWarning("No private file can be made in '{}' to work on settings: {}",
                            logging::outsideText(oslayer::getTempPath()), file->problem());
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
    const bool keys = !parsed.settings->allKeys().isEmpty();
    // The settings class takes a copy it could not open or read for an empty file; a text whose
    // only key lines it cannot parse gives a format error instead, and is read as damaged.
    if (!keys && parsed.settings->status() != QSettings::FormatError && holdsSettingsKey(bytes)) {
        logging::logWarning("The private copy of settings in '{}' cannot be read back.",
                            logging::outsideText(parsed.copy->fileName().toStdString()));
        return std::nullopt;
    }
    parsed.whole = parsed.settings->status() == QSettings::NoError;
    return parsed;
}

} // namespace holvex::file_system::internals
