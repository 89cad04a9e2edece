#pragma once
// The updater's command-line options. The updater builds them from its own arguments; the launcher
// builds an empty set, sets what it wants and turns it into the arguments it starts the updater
// with, so the text form below is shared by the two programs.
//
// An option is a slash and its name; a value option takes its value after "=" (or ":"). Options are
// matched as Poco's option set matches them (case-insensitively, an unambiguous prefix is enough).
// Malformed, unknown and repeated options never stop the parse: they are listed in parseErrors.
// A path (a slash followed by more slashes, as program paths on this host are) is never an option.

#include "foundation/Optional.h"

#include <Poco/Util/OptionSet.h>

#include <map>
#include <string>
#include <vector>

namespace holvex::commandline {

class CmdlineOptions {
public:
    /// Declares the options and, when the list is not empty, parses it.
    explicit CmdlineOptions(const std::vector<std::string>& arguments);
    CmdlineOptions(const CmdlineOptions& other);
    CmdlineOptions& operator=(const CmdlineOptions& other);
    virtual ~CmdlineOptions();

    const fundamentals::Optional<std::string>& updateStrategy() const { return updateStrategy_; }
    bool updateRedist() const { return updateRedist_; }
    bool updateClient() const { return updateClient_; }
    const fundamentals::Optional<std::string>& clientUpdatePath() const { return clientUpdatePath_; }
    bool launchViaAutoStart() const { return launchViaAutoStart_; }
    const fundamentals::Optional<std::string>& redistUpdatePath() const { return redistUpdatePath_; }
    bool forceUpdate() const { return forceUpdate_; }
    /// "1.1.0.0" unless given or set.
    const std::string& previousClientVersion() const { return previousClientVersion_; }
    bool verify() const { return verify_; }
    bool noUpdatePending() const { return noUpdatePending_; }
    bool noElevationRequired() const { return noElevationRequired_; }
    bool silent() const { return silent_; }
    bool disableUpdateMessageBox() const { return disableUpdateMessageBox_; }
    const fundamentals::Optional<std::string>& globalRedistUpdatePath() const { return globalRedistUpdatePath_; }

    /// "Ignoring duplicate option <argument>; " and "Failed parsing option <argument>, ignoring; "
    /// for each argument that was dropped, in order.
    const std::string& parseErrors() const { return parseErrors_; }
    /// Arguments that were not options (the program path among them), in their order.
    const std::vector<std::string>& unprocessedArguments() const { return unprocessedArguments_; }
    /// Every option parsed or set, by name; flags have the empty value.
    const std::map<std::string, std::string>& givenOptions() const { return givenOptions_; }

    CmdlineOptions& setUpdateStrategy(const std::string& value);
    CmdlineOptions& setUpdateRedist();
    CmdlineOptions& setUpdateClient();
    CmdlineOptions& setClientUpdatePath(const std::string& value);
    CmdlineOptions& setLaunchViaAutoStart();
    CmdlineOptions& setRedistUpdatePath(const std::string& value);
    CmdlineOptions& setForceUpdate();
    CmdlineOptions& setPreviousClientVersion(const std::string& value);
    CmdlineOptions& setVerify();
    CmdlineOptions& setNoUpdatePending();
    CmdlineOptions& setNoElevationRequired();
    CmdlineOptions& setSilent();
    CmdlineOptions& setDisableUpdateMessageBox();
    CmdlineOptions& setGlobalRedistUpdatePath(const std::string& value);

    /// One argument per given option, in name order: "/name" for a flag, "/name=" and the value in
    /// double quotes for a value option. The value is quoted by the Windows command-line rules, so
    /// that the started program's splitting gives it back whole (a value without double quotes or
    /// trailing backslashes is written unchanged between the quotes).
    std::vector<std::string> toArguments() const;

private:
    void declareOptions();
    void parse(const std::vector<std::string>& arguments);
    /// The callback of every option: records it in the given options and its typed member.
    void handleOption(const std::string& name, const std::string& value);

    Poco::Util::OptionSet optionSet_;
    std::map<std::string, std::string> givenOptions_;
    std::string parseErrors_;
    std::vector<std::string> unprocessedArguments_;

    fundamentals::Optional<std::string> updateStrategy_;
    bool updateRedist_ = false;
    bool updateClient_ = false;
    fundamentals::Optional<std::string> clientUpdatePath_;
    bool launchViaAutoStart_ = false;
    fundamentals::Optional<std::string> redistUpdatePath_;
    bool forceUpdate_ = false;
    std::string previousClientVersion_ = "1.1.0.0";
    bool verify_ = false;
    bool noUpdatePending_ = false;
    bool noElevationRequired_ = false;
    bool silent_ = false;
    bool disableUpdateMessageBox_ = false;
    fundamentals::Optional<std::string> globalRedistUpdatePath_;
};

/// The process's arguments, program path first, as UTF-8: its command line split by the Windows
/// rules. Empty arguments are left out with a warning; a failure is logged and gives an empty list.
std::vector<std::string> getCommandLineArguments();

} // namespace holvex::commandline
