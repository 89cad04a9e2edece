// updater/app/ReturnCodes.h: the updater's return codes and their messages.

#include "updater/app/ReturnCodes.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

using holvex::fundamentals::returnCodeMessage;
using holvex::fundamentals::ReturnCode;

TEST(ReturnCodes, EveryValidCodeHasItsMessage)
{
    const std::map<int, std::string> messages{
        {3, "Update is not needed. Everything is up-to-date."},
        {2, "Terminated via signal"},
        {1, "Update pending"},
        {0, "Returned successfully."},
        {-1, "Message passed in argument has been sent successfully to another client."},
        {-2, "Client asked another client to shutdown gracefully."},
        {-3, "Command passed in argument is not supported."},
        {-4, "Client could not start because previous instance has not been closed yet."},
        {-5, "Client could not start because HolvexClientService disallowed to run."},
        {-6, "Could not send shutdown message to another client, because ClientUpdater is running."},
        {-7, "ProductId passed in argument is not recognized."},
        {-8, "Client did not send message, because there is no client to receive message."},
        {-9, "Client could not start because another instance is running."},
        {-10, "Client could not start because updater is running."},
        {-11, "Crash reporter has not been initialized properly."},
        {-12, "Service has been launched as application, not a service."},
        {-13, "Provided data was invalid."},
        {-14, "Another instance of Service is already running."},
        {-16, "Parameters passed to Updater are invalid."},
        {-17, "Another instance of Updater is already running."},
        {-18, "Updater could not download update metadata."},
        {-19, "Updater could not parse update metadata."},
        {-20, "Updater failed downloading files"},
        {-21, "Updater failed moving files"},
        {-22, "Updater has been launched by non-privileged user."},
        {-23, "Service require privileged account."},
        {-24, "Could not install service."},
        {-25, "Could not start service."},
        {-27, "Launching Updater; exiting."},
        {-30, "QUV Holvex does not support this OS version."},
        {-31, "Privilege de-elevation is needed."},
        {-32, "ProductId passed in argument is already installed."},
        {-33, "Process pre-fetch failed."},
        {-34, "Process pre-fetched, will be executed again."},
        {-35, "Requested clean-up, exiting."},
        {-36, "The updater could not download the update metadata. Please make sure HolvexUpdater.exe is allowed in "
              "your firewall settings."},
        {-37, "Test failed"},
        {-39, "The client was unable to delete a previously registered service installation."},
        {-40, "No products found at specified location"},
        {-41, "Failed to initialize Holvex"},
        {-42, "One of the Holvex components is running. Update cannot be continued."},
        {-43, "Database access problem."},
        {-44, "Error while waiting for process to exit."},
        {-45, "Update is not supported from that version."},
        {-46, "Update was declined by the user."},
        {-47, "Hash verification failed."},
        {-48, "Update rollback failed."},
        {-49, "Set-up of Holvex directories and files failed."},
        {-50, "The filesystem is unsupported."},
        {-51, "Privilege elevation is required."},
        {-52, "Notifications renderer is already running."},
        {-53, "Launching migration Client failed."},
        {-54, "Compatibility flags were removed for the current process. Restart required."},
    };
    for (int value = -128; value <= 127; ++value) {
        const auto code = static_cast<std::int8_t>(value);
        const auto message = messages.find(value);
        if (message != messages.end()) {
            ASSERT_TRUE(holvex::fundamentals::isValidReturnCode(code)) << value;
            EXPECT_EQ(returnCodeMessage(holvex::fundamentals::toReturnCode(code)), message->second) << value;
        } else {
            EXPECT_FALSE(holvex::fundamentals::isValidReturnCode(code)) << value;
        }
    }
}

TEST(ReturnCodes, ACodeWithoutMessageThrowsWithItsValue)
{
    for (const int value : {-15, -26, -28, -29, -38, -55, 4}) {
        try {
            returnCodeMessage(static_cast<ReturnCode>(value));
            ADD_FAILURE() << value << " gave a message";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), "Unrecognised conversion of the strong enumeration type ReturnCode(" +
                                                     std::to_string(value) + ") to its weak type mapping.");
        }
    }
}

} // namespace
