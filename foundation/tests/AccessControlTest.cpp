// foundation/windows/AccessControl.h: granting a group access and the failures of each step.

#include "foundation/windows/AccessControl.h"

#include "foundation/tests/FileTestSupport.h"
#include "oslayer/security/AccessLists.h"
#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/Memory.h"
#include "oslayer/processes/Processes.h"
#include "testing/LogCapture.h"
#include "testing/TemporaryMachineRoot.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <optional>
#include <filesystem>
#include <string>
#include <vector>

using namespace holvex::file_system;
using file_test_support::messages;
namespace fs = std::filesystem;

namespace {

/// A scratch folder and a machine root of its own, whose "security" seed says which privileges
/// the process holds and which folders lie on volumes without access lists.
class AccessControlTest : public file_test_support::ScratchFolderTest {
protected:
    // The scratch folder comes first because `target` is made under it. The machine root is in
    // place before a test body can write a seed or read security.
    void SetUp() override
    {
        ScratchFolderTest::SetUp();
        machineRoot.emplace();
        fs::create_directories(root / "target");
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp: the machine root ends here, while the scratch
        // folder is still there, and not with the fixture object.
        machineRoot.reset();
        ScratchFolderTest::TearDown();
    }

    // Writes the whole "security" document at once, so a test names everything it needs in a
    // single call, before the code it checks. Without the second argument the array of volumes is
    // written empty.
    void seed(const std::vector<std::string>& held, const std::vector<std::string>& noAccessLists = {})
    {
        Poco::JSON::Object::Ptr document = new Poco::JSON::Object;
        Poco::JSON::Array::Ptr heldArray = new Poco::JSON::Array;
        for (const std::string& name : held) {
            heldArray->add(name);
        }
        document->set("heldPrivileges", heldArray);
        Poco::JSON::Array::Ptr volumes = new Poco::JSON::Array;
        for (const std::string& prefix : noAccessLists) {
            volumes->add(prefix);
        }
        document->set("noAccessListVolumes", volumes);
        oslayer::seeds::writeSeed("security", document);
    }

    // What a test compares of a folder's security. `explicitSids[i]` is the trustee of
    // `explicitEntries[i]` as text. Compare trustees by that text: the copied entries hold only a
    // pointer in `trustee.name`, and this struct does not own what it points to.
    struct Security {
        std::string owner;
        std::vector<oslayer::AccessEntry> entries;
        std::vector<oslayer::ExplicitAccess> explicitEntries;
        std::vector<std::string> explicitSids;
    };

    // Reads the owner and the access list back through the system layer, so that a test sees what
    // was stored and not what `grantGroupAccess` reports. The checks are EXPECT, since the fatal
    // ASSERT forms of googletest return without a value and do not compile in a function that
    // returns one.
    static Security security(const std::string& target)
    {
        Security result;
        oslayer::PSID owner = nullptr;
        oslayer::PACL dacl = nullptr;
        oslayer::PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(oslayer::getNamedSecurityInfo(target, oslayer::SE_FILE_OBJECT,
                                                oslayer::OWNER_SECURITY_INFORMATION | oslayer::DACL_SECURITY_INFORMATION,
                                                &owner, nullptr, &dacl, nullptr, &descriptor),
                  oslayer::ERROR_SUCCESS);
        result.owner = sidToString(owner).valueOrDefault();
        EXPECT_TRUE(oslayer::readAccessList(dacl, result.entries));
        std::uint32_t count = 0;
        oslayer::ExplicitAccess* entries = nullptr;
        EXPECT_EQ(oslayer::getExplicitEntriesFromAcl(dacl, &count, &entries), oslayer::ERROR_SUCCESS);
        // The SID texts must be made inside this loop, while the block that `entries` points to is
        // still allocated.
        for (std::uint32_t i = 0; i < count; ++i) {
            result.explicitEntries.push_back(entries[i]);
            result.explicitSids.push_back(sidToString(entries[i].trustee.name).valueOrDefault());
        }
        // Both blocks are released here, after the last use of the list and the entries. A test
        // compares the number of live memory blocks around a call of this helper, so a block kept
        // here would fail that test.
        oslayer::localFree(entries);
        oslayer::localFree(descriptor);
        return result;
    }

    // Optional so that SetUp and TearDown, and not the fixture's constructor and destructor,
    // decide how long it lives.
    std::optional<testing_support::TemporaryMachineRoot> machineRoot;
};

// The first two are the privileges that `grantGroupAccess` enables for its second try. The third
// takes no part in that, so a test can seed it alone to have a process without the two.
const std::vector<std::string> adminPrivileges = {"SeTakeOwnershipPrivilege", "SeRestorePrivilege",
                                                  "SeChangeNotifyPrivilege"};

// The capture starts after the successful conversion, so the exact list of messages belongs to the
// null SID alone: no value comes back and one line is logged.
TEST_F(AccessControlTest, UsersGroupSid)
{
    const holvex::operating_system::UniqueSid users = createUsersGroupSid();
    EXPECT_EQ(sidToString(users.get()).valueOrDefault(), "S-1-5-32-545");
    testing_support::LogCapture capture;
    EXPECT_FALSE(sidToString(nullptr).hasValue());
    EXPECT_EQ(messages(capture, "Default"), (std::vector<std::string>{"Failed to convert SID to string."}));
}

// Follows a grant through both tries. Privileges that are held but not enabled do not help the
// first try, which is refused; the second succeeds with them enabled, and afterwards they must be
// off again.
TEST_F(AccessControlTest, GrantingGroupAccessMakesTheGroupOwnerWithOneInheritableEntry)
{
    seed(adminPrivileges);
    const std::string target = path("target");
    const holvex::operating_system::UniqueSid users = createUsersGroupSid();
    // Counted after `users` is made. It is still alive at the comparison below, so whatever it
    // holds is in both counts.
    const std::size_t blocksBefore = oslayer::liveMemoryBlockCount();

    testing_support::LogCapture capture;
    grantGroupAccess(users.get(), target);

    const Security after = security(target);
    EXPECT_EQ(after.owner, "S-1-5-32-545");
    ASSERT_EQ(after.explicitEntries.size(), 1u);
    EXPECT_EQ(after.explicitEntries[0].accessPermissions, 0xC0010040u);
    EXPECT_EQ(after.explicitEntries[0].accessMode, oslayer::GRANT_ACCESS);
    EXPECT_EQ(after.explicitEntries[0].inheritance, 3u);
    EXPECT_EQ(after.explicitSids[0], "S-1-5-32-545");
    // The owner change needed the privileges: one warning, then both enabled for the second try
    // and disabled again.
    const std::vector<std::string> warnings = [&] {
        std::vector<std::string> found;
        for (const auto& line : capture.lines()) {
            if (line.priority == Poco::Message::PRIO_WARNING) {
                // Cuts the prefix of a log line, up to and including the first "]: " (three
                // characters), so that the message can be compared whole. The captured lines are
                // expected to have such a prefix.
                found.push_back(line.text.substr(line.text.find("]: ") + 3));
            }
        }
        return found;
    }();
    // Must be fatal: the next check reads `warnings[0]`, which does not exist when the list is
    // empty.
    ASSERT_EQ(warnings.size(), 1u) << capture.dump();
    EXPECT_EQ(warnings[0], "Failed to set permissions and owner of '" + target +
                               "' to 'S-1-5-32-545' SID. Will adjust token privileges and try again. Setting new ACL for '" +
                               target + "' failed, error log: 1307");
    EXPECT_TRUE(capture.contains("Enabling process token privilege 'SeTakeOwnershipPrivilege'. Emplaced: true, enabled count: 1."));
    EXPECT_TRUE(capture.contains("Disabling process token privilege 'SeRestorePrivilege'. Emplaced: false, enabled count: 0."));
    EXPECT_TRUE(capture.contains("Successfully set the permissions or owner of '" + target + "'."));
    // The count is the module's own bookkeeping, while `isPrivilegeEnabled` below asks for the
    // state in the token. Both are checked, since a count of 0 alone would not show that the token
    // was changed back.
    EXPECT_EQ(privilegeReferenceCount("SeTakeOwnershipPrivilege"), 0);
    EXPECT_EQ(privilegeReferenceCount("SeRestorePrivilege"), 0);
    EXPECT_FALSE(oslayer::isPrivilegeEnabled("SeTakeOwnershipPrivilege"));
    EXPECT_FALSE(oslayer::isPrivilegeEnabled("SeRestorePrivilege"));
    EXPECT_EQ(oslayer::liveMemoryBlockCount(), blocksBefore);

    // Granting again replaces the group's entry instead of adding a second one; the security
    // follows the folder through a rename.
    grantGroupAccess(users.get(), target);
    // The folder is renamed through the standard library and not through the system layer, so no
    // call there is told of the new path.
    fs::rename(root / "target", root / "renamed");
    const Security renamed = security(path("renamed"));
    EXPECT_EQ(renamed.owner, "S-1-5-32-545");
    EXPECT_EQ(renamed.explicitEntries.size(), 1u);
}

TEST_F(AccessControlTest, WithoutTheOwnershipPrivilegeTheSecondAttemptFailsWith1300)
{
    // Neither of the two privileges for the second try is held, so the call fails while enabling
    // them.
    seed({"SeChangeNotifyPrivilege"});
    const std::string target = path("target");
    const holvex::operating_system::UniqueSid users = createUsersGroupSid();
    const Security before = security(target);

    try {
        grantGroupAccess(users.get(), target);
        // FAIL() records the failure and returns from the test. It does not throw by default, so
        // the handler below sees only errors of the call itself.
        FAIL() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "The token failed to receive the specified privilege: 1300");
    }
    // A failed enabling must leave no reference behind. A count left at 1 would make a later
    // enabling in this process only raise the count and not touch the token.
    EXPECT_EQ(privilegeReferenceCount("SeTakeOwnershipPrivilege"), 0);
    EXPECT_EQ(privilegeReferenceCount("SeRestorePrivilege"), 0);
    EXPECT_EQ(security(target).owner, before.owner);
    EXPECT_TRUE(security(target).explicitEntries.empty());
}

// The flags ask for the access list only. The second try with privileges belongs to owner changes,
// so here the first error is thrown as it is.
TEST_F(AccessControlTest, WithoutTheOwnerBitTheFirstErrorIsFinal)
{
    // The privileges are held on purpose: the missing second try then comes from the flags and not
    // from a lack of privileges.
    seed(adminPrivileges);
    const holvex::operating_system::UniqueSid users = createUsersGroupSid();
    const oslayer::PACL noList = nullptr;
    testing_support::LogCapture capture;
    try {
        setPermissionsAndOwner(path("missing"), users.get(), noList, SecurityFlag::SetDacl, users.get());
        FAIL() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Setting new ACL for '" + path("missing") + "' failed, error log: 2");
    }
    EXPECT_FALSE(capture.contains("Will adjust token privileges")) << capture.dump();
    // This part of the text is common to the enabling, keeping and disabling messages, so one
    // check rules out all three.
    EXPECT_FALSE(capture.contains("process token privilege")) << capture.dump();
}

TEST_F(AccessControlTest, BuildingAnAccessListFailsWhereThereIsNone)
{
    seed(adminPrivileges, {path("target")});
    oslayer::ExplicitAccess entry;
    const holvex::operating_system::UniqueSid users = createUsersGroupSid();
    entry.accessPermissions = 0x1;
    entry.accessMode = oslayer::GRANT_ACCESS;
    entry.trustee.name = users.get();

    // The two failures differ: an existing folder on a volume without access lists has no error
    // code to report, while a missing folder gives the code of the failed query.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {path("target"), "There is not any DACL security information for the directory named '" + path("target") + "'. "},
        {path("missing"), "There was an error while getting DACL for '" + path("missing") + "', error code: 2"},
    };
    for (const auto& c : cases) {
        try {
            buildDaclWithEntry(c.path, entry);
            FAIL() << "no error for " << c.path;
        } catch (const holvex::error_handling::TracedError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // Elsewhere the entry is applied to the current list.
    const holvex::operating_system::UniqueLocalMemory list = buildDaclWithEntry(machineRoot->path().string(), entry);
    std::vector<oslayer::AccessEntry> entries;
    ASSERT_TRUE(oslayer::readAccessList(list.get(), entries));
    // The new entry and one that was there before. The explicit entry stands ahead of the
    // inherited one, which is the usual Windows order, so the checks by index below depend on it.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sid, "S-1-5-32-545");
    EXPECT_EQ(entries[0].mask, 0x1u);
    // Masked, because the entry may carry other flags besides the inherited one.
    EXPECT_EQ(entries[1].flags & oslayer::INHERITED_ACE, oslayer::INHERITED_ACE);
}

TEST_F(AccessControlTest, PrivilegesAreReferenceCounted)
{
    seed(adminPrivileges);
    oslayer::Handle tokenHandle = oslayer::NULL_HANDLE;
    ASSERT_TRUE(oslayer::openProcessToken(oslayer::getCurrentProcess(), oslayer::TOKEN_ADJUST_PRIVILEGES, tokenHandle));
    // Takes over the raw handle at once, so that it has an owner when a check or an exception ends
    // the test early.
    const holvex::operating_system::UniqueHandle token(tokenHandle);

    testing_support::LogCapture capture;
    // The four calls take the count through 1, 2, 1 and 0. Only the first and the last change the
    // token; after the third the privilege must still be enabled, as one user of it is left.
    adjustPrivilege(token.get(), u"SeRestorePrivilege", true);
    adjustPrivilege(token.get(), u"SeRestorePrivilege", true);
    adjustPrivilege(token.get(), u"SeRestorePrivilege", false);
    EXPECT_TRUE(oslayer::isPrivilegeEnabled("SeRestorePrivilege"));
    EXPECT_EQ(privilegeReferenceCount("SeRestorePrivilege"), 1);
    adjustPrivilege(token.get(), u"SeRestorePrivilege", false);
    EXPECT_FALSE(oslayer::isPrivilegeEnabled("SeRestorePrivilege"));
    EXPECT_EQ(privilegeReferenceCount("SeRestorePrivilege"), 0);
    EXPECT_EQ(messages(capture, "Default"),
              (std::vector<std::string>{
                  "Enabling process token privilege 'SeRestorePrivilege'. Emplaced: true, enabled count: 1.",
                  "Keeping process token privilege 'SeRestorePrivilege' enabled (enabled count: 2).",
                  "Keeping process token privilege 'SeRestorePrivilege' enabled (enabled count: 1).",
                  "Disabling process token privilege 'SeRestorePrivilege'. Emplaced: false, enabled count: 0."}));

    try {
        // An unknown name fails at the lookup. A known privilege that the process does not hold
        // gets past it and fails later, with the message ending in 1300.
        adjustPrivilege(token.get(), u"SeNoSuchPrivilege", true);
        FAIL() << "no error";
    } catch (const holvex::error_handling::TracedError& error) {
        EXPECT_EQ(error.message(), "Failed to look up privilege value: 1313");
    }
}

} // namespace
