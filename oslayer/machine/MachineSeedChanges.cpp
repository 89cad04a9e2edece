#include "oslayer/machine/MachineSeedChanges.h"

#include "oslayer/files/DurableFile.h"
#include "oslayer/machine/MachineRoot.h"
#include "oslayer/WinError.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace oslayer::seeds {

Poco::JSON::Object::Ptr readSeedForChange(const std::string& name)
{
    auto document = readSeed(name);
    return document.isNull() ? Poco::JSON::Object::Ptr(new Poco::JSON::Object) : document;
}

void writeSeed(const std::string& name, const Poco::JSON::Object::Ptr& document)
{
    const auto file = seedFile(name);
    if (!file) {
        throw std::runtime_error(std::string("no machine root: set ") + machineRootVariable);
    }
    std::error_code error;
    std::filesystem::create_directories(file->parent_path(), error);
    if (error) {
        throw std::runtime_error("cannot create " + file->parent_path().string() + ": " + error.message());
    }
    std::ostringstream text;
    document->stringify(text, 2);
    text << '\n';
    // Writers in other processes may hold the temporary for a moment: the last to finish wins, as
    // with any replacement of the whole document. The caller's last error is its own: a seed is
    // written beside a Windows call, not as one.
    const ErrorCode callersError = getLastError();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!writeFileDurably(file->string(), text.str())) {
        if (getLastError() != ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() > giveUp) {
            throw std::runtime_error("cannot replace " + file->string() + ": " + errorMessage(getLastError()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    setLastError(callersError);
}

void removeSeed(const std::string& name)
{
    const auto file = seedFile(name);
    if (file) {
        std::error_code error;
        std::filesystem::remove(*file, error);
    }
}

} // namespace oslayer::seeds
