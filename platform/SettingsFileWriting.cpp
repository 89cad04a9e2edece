/*
 * Edits an INI settings file by way of a draft beside it, so that the file itself only ever
 * receives bytes that were read back first. The current keys are copied into the draft, the
 * caller's edit runs on that copy, and the expected content is kept as a map of key to text. The
 * draft is then parsed afresh and compared with that map, and only a match reaches the durable
 * writer. Both returns remove the draft.
 */
#include "platform/SettingsFileWriting.h"

#include "foundation/DurableFile.h"
#include "foundation/FileOperations.h"
#include "foundation/FileReading.h"
#include "logging/LogTemplate.h"

#include <QStringList>

#include <map>

namespace holvex::preferences {

namespace {

std::unique_ptr<QSettings> openIni(const QString& path)
{
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings->setIniCodec("UTF-8");
    return settings;
}

/// Every key with its value as text: what a settings file says, whatever types went in.
std::map<QString, QString> contentOf(const QSettings& settings)
{
    std::map<QString, QString> content;
    for (const QString& key : settings.allKeys()) {
        content.emplace(key, settings.value(key).toString());
    }
    return content;
}

void removeDraft(const std::string& draft)
{
    if (file_system::pathExists(draft) && !file_system::deleteFileOrDirectory(draft)) {
        logging::logWarning("Could not remove the draft settings file '{}'.", draft);
    }
}

} // namespace

bool editSettingsFileDurably(const QString& path, const std::function<void(QSettings&)>& edit)
{
    const std::string file = path.toStdString();
    const std::string draft = file + ".draft";
    // A draft left by an interrupted run would be loaded into the copy and bring its old keys
    // along, so it goes first.
    removeDraft(draft);

    std::map<QString, QString> meant;
    {
        const std::unique_ptr<QSettings> current = openIni(path);
        const std::unique_ptr<QSettings> copy = openIni(QString::fromStdString(draft));
        for (const QString& key : current->allKeys()) {
            copy->setValue(key, current->value(key));
        }
        edit(*copy);
        // Taken from the object in memory, so that the later comparison has something independent
        // of what reached the disk.
        meant = contentOf(*copy);
        copy->sync();
        if (copy->status() != QSettings::NoError) {
            logging::logError("Could not write the settings file '{}' (settings status {}).", draft,
                              static_cast<int>(copy->status()));
            removeDraft(draft);
            return false;
        }
    }
    // The settings class may take a short write for success: only what reads back counts.
    const fundamentals::Optional<std::string> bytes = file_system::readFile(draft);
    const bool whole = bytes && contentOf(*openIni(QString::fromStdString(draft))) == meant;
    if (!whole) {
        logging::logError("The settings written to '{}' do not read back as they were meant; '{}' is left as it was.",
                          draft, file);
    }
    // The order matters: a failed read leaves `bytes` empty, and `whole` is then false before it
    // is dereferenced.
    const bool replaced = whole && file_system::writeFileDurably(file, *bytes);
    removeDraft(draft);
    return replaced;
}

} // namespace holvex::preferences
