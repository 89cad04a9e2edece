#pragma once
// A machine for process tests: a fresh machine root whose folder every account may use, a copy of
// the recorder in it (so a child dropped to another account can run it and write its record), the
// recorder's settings in the environment, and seeds for the desktop shell and privileges.

#include "oslayer/processes/Desktop.h"
#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/seeds/DesktopSeeds.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "testing/Recording.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace process_test_support {

class ProcessMachine {
public:
    ProcessMachine()
    {
        std::filesystem::permissions(root.path(), std::filesystem::perms::all);
        std::filesystem::copy_file(testing_support::recorderPath(), program());
        using std::filesystem::perms;
        std::filesystem::permissions(program(), perms::owner_all | perms::group_read | perms::group_exec
                                                    | perms::others_read | perms::others_exec);
        // A de-elevated start needs this privilege; an ordinary account does not hold it unless seeded.
        auto security = oslayer::seeds::readSeedForChange("security");
        Poco::JSON::Array::Ptr held(new Poco::JSON::Array);
        held->add(std::string("SeIncreaseQuotaPrivilege"));
        held->add(std::string("SeChangeNotifyPrivilege"));
        security->set("heldPrivileges", held);
        oslayer::seeds::writeSeed("security", security);
    }

    const std::filesystem::path& folder() const { return root.path(); }
    /// The recorder copy that the tests start.
    std::filesystem::path program() const { return root.path() / "recorder"; }
    std::filesystem::path output() const { return root.path() / "record"; }

    /// The host account of the seeded desktop shell: nobody when running as root (the child drops
    /// to it), this account otherwise (ids cannot change).
    static uid_t shellUid() { return ::geteuid() == 0 ? 65534 : ::getuid(); }

    /// Seeds an "explorer.exe" of the shell account as the desktop shell.
    void seedDesktopShell()
    {
        oslayer::ProcessRecord shell;
        shell.processId = 0x7FFF0001;
        shell.exeFile = "explorer.exe";
        shell.userSid = oslayer::sidForUid(shellUid());
        oslayer::seedProcess(shell);
        oslayer::seedDesktopShell(shell.processId);
    }

    testing_support::Recording waitForRecord() const
    {
        auto recording = testing_support::waitForRecording(output());
        if (!recording) {
            ADD_FAILURE() << "the recorder wrote nothing";
            return {};
        }
        return *recording;
    }

private:
    testing_support::TemporaryMachineRoot root;

public:
    testing_support::ScopedVariable outputVariable{"ORV_RECORDER_OUTPUT", output().c_str()};
    testing_support::ScopedVariable exitVariable{"ORV_RECORDER_EXIT_CODE", nullptr};
    testing_support::ScopedVariable delayVariable{"ORV_RECORDER_DELAY_MS", nullptr};
};

} // namespace process_test_support
