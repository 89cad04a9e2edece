/*
 * Translates a numeric return code into a fixed English text. It is one lookup that keeps no
 * state, and a number without a text ends in an exception instead of a placeholder.
 */
#include "updater/app/ReturnCodes.h"

#include "installation/DesktopClientNames.h"

#include <stdexcept>

namespace holvex::fundamentals {

// A caller that describes a code of unknown origin must be ready for std::logic_error, and a newly
// introduced code needs a case here before it is passed in. Some texts end with a full stop and
// others, such as those of 1 and -20, do not, so wording put after them cannot rely on one.
std::string returnCodeMessage(ReturnCode code)
{
    // Switching on the plain number also covers codes that have no constant in return_codes, such
    // as -5 or -24.
    switch (toInt(code)) {
    case 3: return "Update is not needed. Everything is up-to-date.";
    case 2: return "Terminated via signal";
    case 1: return "Update pending";
    case 0: return "Returned successfully.";
    // A negative code is not by itself a failure: -1 and -2 report a completed request, and -27
    // and -35 an intended exit.
    case -1: return "Message passed in argument has been sent successfully to another client.";
    case -2: return "Client asked another client to shutdown gracefully.";
    case -3: return "Command passed in argument is not supported.";
    case -4: return "Client could not start because previous instance has not been closed yet.";
    case -5:
        // Starting from a std::string makes each + join text; two string literals or character
        // pointers could not be added.
        return std::string("Client could not start because ") + desktop_client::serviceName + " disallowed to run.";
    case -6: return "Could not send shutdown message to another client, because ClientUpdater is running.";
    case -7: return "ProductId passed in argument is not recognized.";
    case -8: return "Client did not send message, because there is no client to receive message.";
    case -9: return "Client could not start because another instance is running.";
    case -10: return "Client could not start because updater is running.";
    case -11: return "Crash reporter has not been initialized properly.";
    case -12: return "Service has been launched as application, not a service.";
    case -13: return "Provided data was invalid.";
    case -14: return "Another instance of Service is already running.";
    case -16: return "Parameters passed to Updater are invalid.";
    case -17: return "Another instance of Updater is already running.";
    case -18: return "Updater could not download update metadata.";
    case -19: return "Updater could not parse update metadata.";
    case -20: return "Updater failed downloading files";
    case -21: return "Updater failed moving files";
    case -22: return "Updater has been launched by non-privileged user.";
    case -23: return "Service require privileged account.";
    case -24: return "Could not install service.";
    case -25: return "Could not start service.";
    case -27: return "Launching Updater; exiting.";
    case -30: return std::string(desktop_client::displayName) + " does not support this OS version.";
    case -31: return "Privilege de-elevation is needed.";
    case -32: return "ProductId passed in argument is already installed.";
    case -33: return "Process pre-fetch failed.";
    case -34: return "Process pre-fetched, will be executed again.";
    case -35: return "Requested clean-up, exiting.";
    case -36:
        // Like -18 this concerns update metadata that could not be downloaded, but the text adds
        // firewall advice for the user.
        return "The updater could not download the update metadata. Please make sure HolvexUpdater.exe is allowed in "
               "your firewall settings.";
    case -37: return "Test failed";
    case -39: return "The client was unable to delete a previously registered service installation.";
    case -40: return "No products found at specified location";
    case -41: return "Failed to initialize Holvex";
    case -42: return "One of the Holvex components is running. Update cannot be continued.";
    case -43: return "Database access problem.";
    case -44: return "Error while waiting for process to exit.";
    case -45: return "Update is not supported from that version.";
    case -46: return "Update was declined by the user.";
    case -47: return "Hash verification failed.";
    case -48: return "Update rollback failed.";
    case -49: return "Set-up of Holvex directories and files failed.";
    case -50: return "The filesystem is unsupported.";
    case -51: return "Privilege elevation is required.";
    case -52: return "Notifications renderer is already running.";
    case -53: return "Launching migration Client failed.";
    case -54: return "Compatibility flags were removed for the current process. Restart required.";
    default:
        // Reached for the gaps in the numbering as well as for numbers outside it: -15 yields a
        // message containing ReturnCode(-15), so the log still shows which value had no text.
        throw std::logic_error("Unrecognised conversion of the strong enumeration type ReturnCode(" +
                               std::to_string(toInt(code)) + ") to its weak type mapping.");
    }
}

} // namespace holvex::fundamentals
