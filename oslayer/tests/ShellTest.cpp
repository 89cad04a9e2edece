// oslayer/processes/Shell.h: shell starts with the "runas" verb and the seeded consent policy.

#include "oslayer/processes/Processes.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/seeds/ShellSeeds.h"

#include "testing/FileContents.h"
#include "testing/Polling.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace oslayer;

/// A machine root with a program that records its working folder and arguments in record.txt.
class ShellStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(work());
        std::ofstream(program()) << "#!/bin/sh\npwd > '" << record().string() << "'\n"
                                 << "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << record().string() << "'; done\n"
                                 << "exit 7\n";
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path program() const { return root.path() / "program.sh"; }
    std::filesystem::path record() const { return root.path() / "record.txt"; }
    std::filesystem::path work() const { return root.path() / "work folder"; }

    std::string recorded() const { return testing_support::readFile(record()); }

    ShellExecuteInfo request(const std::string& verb) const
    {
        ShellExecuteInfo info;
        info.mask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
        info.verb = verb;
        info.file = program().string();
        info.parameters = R"("two words" "say \"hi\"" back\slash "")";
        info.directory = work().string();
        return info;
    }

    testing_support::TemporaryMachineRoot root;
};

TEST_F(ShellStart, AcceptedRunasStartsTheProgramWithWindowsSplitParameters)
{
    seedConsentPolicy({ConsentPolicy::Accept, 0});
    ShellExecuteInfo info = request("runas");
    ASSERT_TRUE(shellExecuteEx(info)) << getLastError();
    ASSERT_NE(info.process, NULL_HANDLE);
    EXPECT_GT(info.instanceResult, 32u);
    ASSERT_EQ(waitForSingleObject(info.process, 30000), WAIT_OBJECT_0);
    std::uint32_t code = 0;
    ASSERT_TRUE(getExitCodeProcess(info.process, code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(recorded(), work().string() + "\n[two words]\n[say \"hi\"]\n[back\\slash]\n[]\n");
    EXPECT_TRUE(closeHandle(info.process));
}

TEST_F(ShellStart, DeclinedOrFailingConsentStartsNothing)
{
    struct Case {
        Consent consent;
        ErrorCode expected;
    };
    for (const Case& entry : {Case{{ConsentPolicy::Decline, 0}, ERROR_CANCELLED}, Case{{ConsentPolicy::Fail, 1234}, 1234}}) {
        SCOPED_TRACE(consentPolicyName(entry.consent.policy));
        seedConsentPolicy(entry.consent);
        const std::size_t handles = openHandleCount();
        ShellExecuteInfo info = request("RunAs");
        EXPECT_FALSE(shellExecuteEx(info));
        EXPECT_EQ(getLastError(), entry.expected);
        EXPECT_EQ(info.process, NULL_HANDLE);
        EXPECT_EQ(openHandleCount(), handles);
    }
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(ShellStart, OtherVerbsNeverAskForConsent)
{
    seedConsentPolicy({ConsentPolicy::Decline, 0});
    ShellExecuteInfo info = request("");
    info.mask = 0;
    ASSERT_TRUE(shellExecuteEx(info));
    EXPECT_EQ(info.process, NULL_HANDLE) << "without SEE_MASK_NOCLOSEPROCESS no handle is handed back";
    // Without a handle, the program's last line tells that it is done with the machine root, which
    // the test's end removes.
    const std::string whole = work().string() + "\n[two words]\n[say \"hi\"]\n[back\\slash]\n[]\n";
    EXPECT_TRUE(testing_support::waitUntil([&] { return recorded() == whole; })) << recorded();

    ShellExecuteInfo unknown = request("print");
    EXPECT_FALSE(shellExecuteEx(unknown));
    EXPECT_EQ(getLastError(), ERROR_NO_ASSOCIATION);

    ShellExecuteInfo missing = request("open");
    missing.file = (root.path() / "missing.exe").string();
    EXPECT_FALSE(shellExecuteEx(missing));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ConsentPolicy, IsAcceptWhenNothingIsSeeded)
{
    const testing_support::TemporaryMachineRoot root;
    EXPECT_EQ(consentPolicy().policy, ConsentPolicy::Accept);
    seedConsentPolicy({ConsentPolicy::Fail, 5});
    EXPECT_EQ(consentPolicy().policy, ConsentPolicy::Fail);
    EXPECT_EQ(consentPolicy().failure, 5u);
}

} // namespace
