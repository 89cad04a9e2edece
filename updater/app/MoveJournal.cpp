#include "updater/app/MoveJournal.h"

#include "foundation/FileOperations.h"
#include "foundation/Json.h"
#include "foundation/Path.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <QFile>
#include <QSaveFile>

#include <fmt/format.h>

namespace orv::updater_components {

namespace {

constexpr const char* movingName = "moving";
constexpr const char* committingName = "committing";

/// A journal is a few paths per file; anything much larger is no journal of ours.
constexpr qint64 maximumJournalSize = 16 * 1024 * 1024;

} // namespace

MoveJournal::MoveJournal(const std::string& installFolder, const std::string& componentId)
    : path_(holvex::file_system::appendPath(installFolder, componentId + ".move-journal"))
{
}

bool MoveJournal::exists() const
{
    return holvex::file_system::pathExists(path_);
}

MoveJournalContent MoveJournal::read() const
{
    QFile file(QString::fromStdString(path_));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maximumJournalSize) {
        throw holvex::error_handling::TracedError(fmt::format("The move journal '{}' cannot be read.", path_));
    }
    const QByteArray bytes = file.readAll();
    try {
        Poco::JSON::Parser parser;
        const auto root = parser.parse(bytes.toStdString()).extract<Poco::JSON::Object::Ptr>();
        MoveJournalContent content;
        const std::string phase = root->getValue<std::string>("phase");
        if (phase == movingName) {
            content.phase = MovePhase::Moving;
        } else if (phase == committingName) {
            content.phase = MovePhase::Committing;
        } else {
            throw std::runtime_error("unknown phase " + phase);
        }
        const Poco::JSON::Array::Ptr files = root->getArray("replacedFiles");
        if (!files) {
            throw std::runtime_error("no replacedFiles");
        }
        for (std::size_t index = 0; index < files->size(); ++index) {
            const std::string replaced = files->get(static_cast<unsigned>(index)).extract<std::string>();
            if (replaced.empty()) {
                throw std::runtime_error("empty path");
            }
            content.replacedFiles.push_back(replaced);
        }
        return content;
    } catch (const Poco::Exception& error) {
        throw holvex::error_handling::TracedError(
            fmt::format("The move journal '{}' is damaged. {}", path_, error.displayText()));
    } catch (const std::exception& error) {
        throw holvex::error_handling::TracedError(fmt::format("The move journal '{}' is damaged. {}", path_, error.what()));
    }
}

void MoveJournal::write(const MoveJournalContent& content) const
{
    Poco::JSON::Object root;
    root.set("phase", content.phase == MovePhase::Moving ? movingName : committingName);
    Poco::JSON::Array files;
    for (const std::string& replaced : content.replacedFiles) {
        files.add(replaced);
    }
    root.set("replacedFiles", files);
    const std::string text = holvex::json::stringify(root);

    // QSaveFile writes beside the journal and syncs the data before it renames it into place, so a
    // journal on disk is always a whole one.
    QSaveFile file(QString::fromStdString(path_));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) !=
                                                    static_cast<qint64>(text.size()) ||
        !file.commit()) {
        file.cancelWriting();
        throw holvex::error_handling::TracedError(fmt::format("The move journal '{}' cannot be written.", path_));
    }
}

bool MoveJournal::remove() const
{
    return !exists() || holvex::file_system::deleteFileOrDirectory(path_);
}

} // namespace orv::updater_components
