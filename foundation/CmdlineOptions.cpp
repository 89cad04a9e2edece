/*
 * Turns slash-style arguments into typed option fields through Poco's option processor, and turns
 * the given options back into arguments. One declaration table feeds both the option set and the
 * test for whether a name takes a value. Parsed options and the chained setters both end in
 * handleOption, which updates the typed field and givenOptions_ together; toArguments reads
 * givenOptions_ alone. Option errors are gathered as text while parsing goes on with the next
 * argument.
 */
#include "foundation/CmdlineOptions.h"

#include "logging/LogTemplate.h"
#include "oslayer/processes/CommandLine.h"
#include "oslayer/WinError.h"

#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>
#include <Poco/Util/OptionException.h>
#include <Poco/Util/OptionProcessor.h>

namespace holvex::commandline {

namespace {

// One accepted option. Adding another takes a table row, a branch in handleOption and, if it has
// its own field, a line in both the copy constructor and the assignment operator.
struct Declaration {
    const char* name;
    bool takesValue;
};

// In the order in which they are declared.
constexpr Declaration declarations[] = {
    {"updateStrategy", true},       {"updateRedist", false},        {"updateClient", false},
    {"clientUpdatePath", true},     {"launchViaAutoStart", false},  {"redistUpdatePath", true},
    {"forceUpdate", false},         {"previousClientVersion", true}, {"verify", false},
    {"noUpdatePending", false},     {"noElevationRequired", false}, {"silent", false},
    {"disableUpdateMessageBox", false}, {"globalRedistUpdatePath", true},
};

bool takesValue(const std::string& name)
{
    // The match is exact and case-sensitive; a name outside the table counts as a flag without a
    // value.
    for (const auto& declaration : declarations) {
        if (name == declaration.name) {
            return declaration.takesValue;
        }
    }
    return false;
}

/// A slash followed by a name that holds another slash is a path (the program path on this host
/// starts with one), never an option.
bool isPath(const std::string& argument)
{
    // A lone "/" is too short to count as a path and goes on to the option processor.
    if (argument.size() < 2 || argument[0] != '/') {
        return false;
    }
    const auto nameEnd = argument.find_first_of(":=");
    // A failed find gives npos, the largest value, so the comparison also covers a missing slash
    // or separator. "/opt/app" has its second slash at 4, below npos, and is a path; "/verify"
    // compares npos with npos and is not; "/clientUpdatePath=/tmp" has "=" at 17 and the slash at
    // 18, so it stays an option.
    return argument.find('/', 1) < nameEnd;
}

} // namespace

CmdlineOptions::CmdlineOptions(const std::vector<std::string>& arguments)
{
    // Must come first, because parse hands the filled option set to the processor.
    declareOptions();
    if (!arguments.empty()) {
        parse(arguments);
    }
}

// The option set's callbacks point at the object that declared them, so a copy declares its own.
CmdlineOptions::CmdlineOptions(const CmdlineOptions& other)
    : givenOptions_(other.givenOptions_),
      parseErrors_(other.parseErrors_),
      unprocessedArguments_(other.unprocessedArguments_),
      updateStrategy_(other.updateStrategy_),
      updateRedist_(other.updateRedist_),
      updateClient_(other.updateClient_),
      clientUpdatePath_(other.clientUpdatePath_),
      launchViaAutoStart_(other.launchViaAutoStart_),
      redistUpdatePath_(other.redistUpdatePath_),
      forceUpdate_(other.forceUpdate_),
      previousClientVersion_(other.previousClientVersion_),
      verify_(other.verify_),
      noUpdatePending_(other.noUpdatePending_),
      noElevationRequired_(other.noElevationRequired_),
      silent_(other.silent_),
      disableUpdateMessageBox_(other.disableUpdateMessageBox_),
      globalRedistUpdatePath_(other.globalRedistUpdatePath_)
{
    // optionSet_ is absent from the initialisers above, so it is filled here with callbacks bound
    // to this object.
    declareOptions();
}

CmdlineOptions& CmdlineOptions::operator=(const CmdlineOptions& other)
{
    if (this == &other) {
        return *this;
    }
    // optionSet_ is deliberately not among these assignments: this object's set already calls back
    // into this object, while the other's would call into the other one.
    givenOptions_ = other.givenOptions_;
    parseErrors_ = other.parseErrors_;
    unprocessedArguments_ = other.unprocessedArguments_;
    updateStrategy_ = other.updateStrategy_;
    updateRedist_ = other.updateRedist_;
    updateClient_ = other.updateClient_;
    clientUpdatePath_ = other.clientUpdatePath_;
    launchViaAutoStart_ = other.launchViaAutoStart_;
    redistUpdatePath_ = other.redistUpdatePath_;
    forceUpdate_ = other.forceUpdate_;
    previousClientVersion_ = other.previousClientVersion_;
    verify_ = other.verify_;
    noUpdatePending_ = other.noUpdatePending_;
    noElevationRequired_ = other.noElevationRequired_;
    silent_ = other.silent_;
    disableUpdateMessageBox_ = other.disableUpdateMessageBox_;
    globalRedistUpdatePath_ = other.globalRedistUpdatePath_;
    return *this;
}

CmdlineOptions::~CmdlineOptions() = default;

void CmdlineOptions::declareOptions()
{
    for (const auto& declaration : declarations) {
        const std::string name = declaration.name;
        const std::string description = name == "launchViaAutoStart"
                                            ? "Provides the command hint that the application was automatically started."
                                            : "";
        Poco::Util::Option option(name, "", description, false);
        // Being non-repeatable makes the processor throw on a second use, which parse turns into
        // an error text.
        option.repeatable(false).callback(
            Poco::Util::OptionCallback<CmdlineOptions>(this, &CmdlineOptions::handleOption));
        // The second parameter makes the value mandatory; the remaining rows stay plain flags.
        if (declaration.takesValue) {
            option.argument(name, true);
        }
        optionSet_.addOption(option);
    }
}

// One processor sees all the arguments in order, since it remembers both the options already used
// and one still waiting for its value.
void CmdlineOptions::parse(const std::vector<std::string>& arguments)
{
    Poco::Util::OptionProcessor processor(optionSet_);
    processor.setUnixStyle(false);
    // Set while a value option written without "=" waits for its value in the next argument.
    bool valuePending = false;
    for (const auto& argument : arguments) {
        // The pending check keeps a value from being mistaken for a path: with "/clientUpdatePath"
        // followed by "/opt/new", the second argument must reach the processor as the value.
        if (!valuePending && isPath(argument)) {
            unprocessedArguments_.push_back(argument);
            continue;
        }
        try {
            std::string name;
            std::string value;
            const bool accepted = processor.process(argument, name, value);
            // Accepted without a name means the processor is holding an option back; it reports
            // name and value together once the next argument arrives.
            valuePending = accepted && name.empty();
            if (!accepted || name.empty()) {
                unprocessedArguments_.push_back(argument);
                continue;
            }
            givenOptions_[name] = value;
            // The processor only reports the option, so the callback is invoked here. It leads to
            // handleOption, which writes the same givenOptions_ entry again and sets the typed
            // field.
            if (Poco::Util::AbstractOptionCallback* callback = optionSet_.getOption(name).callback()) {
                callback->invoke(name, value);
            }
        } catch (const Poco::Util::DuplicateOptionException&) {
            // This handler has to precede the one for OptionException, its base class. The first
            // occurrence wins, as the throw comes before the value is stored: "/updateStrategy=a"
            // then "/updateStrategy=b" leaves "a".
            valuePending = false;
            parseErrors_ += "Ignoring duplicate option " + argument + "; ";
        } catch (const Poco::Util::OptionException&) {
            valuePending = false;
            parseErrors_ += "Failed parsing option " + argument + ", ignoring; ";
        }
    }
}

// Applies one option, whether parsed or set in code. Unlike a duplicate during parsing, a repeated
// setter call replaces the earlier value. Flags are only switched on here, never off, and a name
// without a branch is recorded but changes no field.
void CmdlineOptions::handleOption(const std::string& name, const std::string& value)
{
    if (!takesValue(name)) {
        // The lookup creates a missing entry, so a flag is on record as given, with an empty
        // value.
        givenOptions_[name].clear();
    } else {
        givenOptions_[name] = value;
    }
    if (name == "updateStrategy") {
        updateStrategy_ = value;
    } else if (name == "updateRedist") {
        updateRedist_ = true;
    } else if (name == "updateClient") {
        updateClient_ = true;
    } else if (name == "clientUpdatePath") {
        clientUpdatePath_ = value;
    } else if (name == "launchViaAutoStart") {
        launchViaAutoStart_ = true;
    } else if (name == "redistUpdatePath") {
        redistUpdatePath_ = value;
    } else if (name == "forceUpdate") {
        forceUpdate_ = true;
    } else if (name == "previousClientVersion") {
        previousClientVersion_ = value;
    } else if (name == "verify") {
        verify_ = true;
    } else if (name == "noUpdatePending") {
        noUpdatePending_ = true;
    } else if (name == "noElevationRequired") {
        noElevationRequired_ = true;
    } else if (name == "silent") {
        silent_ = true;
    } else if (name == "disableUpdateMessageBox") {
        disableUpdateMessageBox_ = true;
    } else if (name == "globalRedistUpdatePath") {
        globalRedistUpdatePath_ = value;
    }
}

// Like the other setters, this returns the object so that calls can be chained, as in
// setVerify().setSilent().
CmdlineOptions& CmdlineOptions::setUpdateStrategy(const std::string& value)
{
    handleOption("updateStrategy", value);
    return *this;
}

CmdlineOptions& CmdlineOptions::setUpdateRedist()
{
    // Flag setters pass an empty value, as the name alone switches the flag on.
    handleOption("updateRedist", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setUpdateClient()
{
    handleOption("updateClient", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setClientUpdatePath(const std::string& value)
{
    handleOption("clientUpdatePath", value);
    return *this;
}

CmdlineOptions& CmdlineOptions::setLaunchViaAutoStart()
{
    handleOption("launchViaAutoStart", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setRedistUpdatePath(const std::string& value)
{
    handleOption("redistUpdatePath", value);
    return *this;
}

CmdlineOptions& CmdlineOptions::setForceUpdate()
{
    handleOption("forceUpdate", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setPreviousClientVersion(const std::string& value)
{
    handleOption("previousClientVersion", value);
    return *this;
}

CmdlineOptions& CmdlineOptions::setVerify()
{
    handleOption("verify", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setNoUpdatePending()
{
    handleOption("noUpdatePending", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setNoElevationRequired()
{
    handleOption("noElevationRequired", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setSilent()
{
    handleOption("silent", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setDisableUpdateMessageBox()
{
    handleOption("disableUpdateMessageBox", {});
    return *this;
}

CmdlineOptions& CmdlineOptions::setGlobalRedistUpdatePath(const std::string& value)
{
    handleOption("globalRedistUpdatePath", value);
    return *this;
}

// Rebuilds just the options on record; unprocessed arguments and error texts are not carried over.
// After setSilent() and setUpdateStrategy("x") the result holds "/silent" and "/updateStrategy="
// followed by the quoted x.
std::vector<std::string> CmdlineOptions::toArguments() const
{
    std::vector<std::string> arguments;
    arguments.reserve(givenOptions_.size());
    for (const auto& [name, value] : givenOptions_) {
        // A value option with an empty value still gets its "=" and quotes: written bare, it would
        // take the next argument as its value when parsed.
        if (value.empty() && !takesValue(name)) {
            arguments.push_back("/" + name);
        } else {
            arguments.push_back("/" + name + "=" + oslayer::quoteArgument(value, true));
        }
    }
    return arguments;
}

// Fetches the process's command line and splits it. Either step failing is logged and gives an
// empty vector, which the CmdlineOptions constructor treats as nothing to parse.
std::vector<std::string> getCommandLineArguments()
{
    const auto commandLine = oslayer::getCommandLine();
    if (!commandLine) {
        logging::logError("Failed to get command-line arguments.");
        return {};
    }
    const auto split = oslayer::commandLineToArgv(*commandLine);
    if (!split) {
        logging::logError("Failed to convert command-line arguments, error code {}.", oslayer::getLastError());
        return {};
    }
    std::vector<std::string> arguments;
    // This is an upper bound, since empty entries are dropped below.
    arguments.reserve(split->size());
    for (const auto& argument : *split) {
        if (argument.empty()) {
            logging::logWarning("Found an empty argument after conversion!");
            continue;
        }
        arguments.push_back(argument);
    }
    return arguments;
}

} // namespace holvex::commandline
