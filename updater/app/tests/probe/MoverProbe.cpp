// Test support only: one Move or Rollback run of the component mover in a process of its own, as
// the updater runs it, that kills itself with SIGKILL when it writes its N-th log line. Every log
// line of a move falls between two of its steps on the disk, so the N-th line is a crash point.
//
// orv-mover-probe move|rollback <component.json> <N, 0 for none>
// component.json: {"id", "installPath", "downloadFolder", "settings", "files": [{"path", "size",
// "sha256", "hash"}]}. Prints the number of log lines written; exits with the mover's result (Move)
// or 0/1 (Rollback), 2 when the downloaded files cannot be collected, 3 on bad arguments.

#include "foundation/CmdlineOptions.h"
#include "updater/app/ComponentMover.h"
#include "updater/app/SelfUpdateSettings.h"
#include "updater/app/UpdateRecording.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

class KillingChannel : public Poco::Channel {
public:
    explicit KillingChannel(long killAt) : killAt_(killAt) {}
    void log(const Poco::Message&) override
    {
        if (++count_ == killAt_) {
            ::raise(SIGKILL);
        }
    }
    long count() const { return count_; }

private:
    long killAt_;
    long count_ = 0;
};

} // namespace

static int run(const std::string& mode, const char* descriptionPath, const KillingChannel& channel);

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 4) {
        std::cerr << "usage: orv-mover-probe move|rollback <component.json> <kill at line>\n";
        return 3;
    }
    const std::string mode = argv[1];
    Poco::AutoPtr<KillingChannel> channel(new KillingChannel(std::stol(argv[3])));
    Poco::Logger::root().setChannel(channel);
    Poco::Logger::root().setLevel(Poco::Message::PRIO_TRACE);
    Poco::Logger::setChannel("", channel);
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);

    try {
        return run(mode, argv[2], *channel);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 3;
    }
}

static int run(const std::string& mode, const char* descriptionPath, const KillingChannel& channel)
{
    std::ifstream in(descriptionPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Poco::JSON::Parser parser;
    const auto root = parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
    auto component = std::make_shared<holvex::updater_shared::UpdatableComponent>();
    component->id = root->getValue<std::string>("id");
    component->installPath = root->getValue<std::string>("installPath");
    component->updateChannel = "master";
    component->remoteVersion = "2.0.0.0";
    const auto files = root->getArray("files");
    for (std::size_t index = 0; index < files->size(); ++index) {
        const auto entry = files->getObject(static_cast<unsigned>(index));
        auto file = std::make_shared<holvex::updater_shared::UpdatableFile>();
        file->path = entry->getValue<std::string>("path");
        file->size = entry->getValue<std::uint64_t>("size");
        file->sha256 = entry->getValue<std::string>("sha256");
        file->hash = entry->getValue<std::string>("hash");
        component->files.push_back(file);
    }

    holvex::commandline::CmdlineOptions options({});
    options.setClientUpdatePath(component->installPath);
    const orv::updater_components::UpdaterConfiguration configuration(root->getValue<std::string>("downloadFolder"),
                                                                      "", options);
    orv::updater_components::ComponentMover mover(configuration, component);
    int exitCode = 0;
    if (mode == "rollback") {
        exitCode = mover.undo() ? 0 : 1;
    } else if (!mover.collectDownloadedFiles()) {
        exitCode = 2;
    } else {
        const auto result = mover.moveComponent(component->downloadedFiles);
        const bool failed = result != orv::updater_components::ComponentMoverResult::Success;
        mover.finish(failed);
        if (!failed) {
            const auto settings = orv::updater_components::openSelfUpdateSettings(
                QString::fromStdString(root->getValue<std::string>("settings")));
            orv::updater_components::recordUpdate(configuration, {{component->id, component}}, *settings);
        }
        exitCode = static_cast<int>(result);
    }
    std::cout << channel.count() << "\n";
    return exitCode;
}
