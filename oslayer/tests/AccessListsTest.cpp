// The access-list model and the process's privileges, on real files under a fake machine root.

#include "oslayer/security/AccessLists.h"
#include "oslayer/files/DurableFile.h"
#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/Memory.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/tests/FileFixture.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TemporaryMachineRoot.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace oslayer;

/// A binary SID for the duration of a test.
class SidHolder {
public:
    // A failed conversion is recorded with its text and the constructor goes on, because gtest's
    // ASSERT macros cannot be used in a constructor.
    explicit SidHolder(const std::string& text)
    {
        EXPECT_TRUE(convertStringSidToSid(text.c_str(), sid_)) << text;
    }
    ~SidHolder() { localFree(sid_); }
    // The destructor frees the SID, so a copy would free the same memory a second time.
    SidHolder(const SidHolder&) = delete;
    SidHolder& operator=(const SidHolder&) = delete;
    // The pointer still belongs to the holder, which must outlive whatever uses it.
    PSID get() const { return sid_; }

private:
    PSID sid_ = nullptr;
};

// Builds one entry for setEntriesInAcl. The SID is handed over through trustee.name, which is why
// the form must be TRUSTEE_IS_SID; callers keep its holder alive until the entry has been used.
// The trustee type is a group even where a test passes a user's SID.
ExplicitAccess access(AccessMode mode, std::uint32_t rights, std::uint32_t inheritance, PSID sid)
{
    ExplicitAccess entry;
    entry.accessPermissions = rights;
    entry.accessMode = mode;
    entry.inheritance = inheritance;
    entry.trustee.trusteeForm = TRUSTEE_IS_SID;
    entry.trustee.trusteeType = TRUSTEE_IS_GROUP;
    entry.trustee.name = sid;
    return entry;
}

// Writes each entry as type, SID, mask and flags, with the numbers in decimal and in the order of
// the list: "allow S-1-5-32-545 1 3;". Comparing this text therefore checks the order of the
// entries as well. Every type other than a denial is written as "allow".
std::string describe(const std::vector<AccessEntry>& entries)
{
    std::string text;
    for (const AccessEntry& entry : entries) {
        text += (entry.type == ACCESS_DENIED_ACE_TYPE ? "deny " : "allow ") + entry.sid + " " +
                std::to_string(entry.mask) + " " + std::to_string(entry.flags) + ";";
    }
    return text;
}

/// Runs the call on a thread of its own without the capabilities that let root read what the
/// permission bits refuse (a thread's own, so the test's other threads keep them): a file's owner then
/// needs the read bit, as in any process that is not root's. Answers the call's error.
ErrorCode withoutOverridingPermissions(const std::function<ErrorCode()>& call)
{
    // Keeps this value if a capability call below fails: an ASSERT there leaves only the lambda,
    // and the caller, which expects a refusal, then fails too.
    ErrorCode error = ERROR_SUCCESS;
    std::thread([&] {
        // A process id of 0 means the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        // Both capabilities have numbers below 32, so their bits lie in the first of the two data
        // words. Only the effective set is reduced, which a thread may do without any privilege.
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        // Runs on the reduced thread, so a call that reports through getLastError must read it
        // inside the callback, on the thread where the error arose. The join makes the result
        // visible to the caller.
        error = call();
    }).join();
    return error;
}

// Gives each test a folder of its own with files/f.txt in it, and a machine root apart from that
// folder. The helpers turn security data into text, so that the tests can compare whole lists in
// one step.
class AccessListsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root / "files");
        file = (root / "files" / "f.txt").string();
        // The unnamed stream is closed at the end of the statement, so the content is written
        // before a test looks at the file.
        std::ofstream(file) << "x";
    }

    // Writes both arrays even when they are empty: a test that names no volumes gets an empty list
    // of them, and one that holds no privileges says so explicitly.
    void seed(const std::vector<std::string>& held, const std::vector<std::string>& noAccessLists = {})
    {
        Poco::JSON::Object::Ptr document = new Poco::JSON::Object;
        Poco::JSON::Array::Ptr names = new Poco::JSON::Array;
        for (const std::string& name : held) {
            names->add(name);
        }
        document->set("heldPrivileges", names);
        Poco::JSON::Array::Ptr volumes = new Poco::JSON::Array;
        for (const std::string& prefix : noAccessLists) {
            volumes->add(prefix);
        }
        document->set("noAccessListVolumes", volumes);
        seeds::writeSeed("security", document);
    }

    /// Sets the file's list to the entries, protected from the folder's or not.
    void setList(const std::vector<ExplicitAccess>& entries, bool isProtected)
    {
        // Starts from no earlier list, so the result holds the given entries and nothing of what
        // the file had before. With no entries and no protection, what remains to be seen on the
        // file is what it inherits.
        PACL list = nullptr;
        // A failure here returns from this helper only; the calling test goes on.
        ASSERT_EQ(setEntriesInAcl(static_cast<std::uint32_t>(entries.size()), entries.data(), nullptr, &list),
                  ERROR_SUCCESS);
        const std::uint32_t protection =
            isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
        // An EXPECT and not an ASSERT, so that the list is still freed when the call fails.
        EXPECT_EQ(setNamedSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr, nullptr,
                                       list, nullptr),
                  ERROR_SUCCESS);
        localFree(list);
    }

    /// The owner and access list of a path as text.
    std::pair<std::string, std::string> read(const std::string& path)
    {
        // The owner and the list point into the descriptor, as with the Windows call. So the
        // descriptor alone is freed, and only after both have been turned into text.
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(getNamedSecurityInfo(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor),
                  ERROR_SUCCESS);
        char* ownerText = nullptr;
        EXPECT_TRUE(convertSidToStringSid(owner, ownerText));
        std::pair<std::string, std::string> result{ownerText, ""};
        localFree(ownerText);
        std::vector<AccessEntry> entries;
        // A null list and an empty one are different answers: "no list" for the first, an empty
        // text for the second.
        if (dacl != nullptr) {
            EXPECT_TRUE(readAccessList(dacl, entries));
            result.second = describe(entries);
        } else {
            result.second = "no list";
        }
        localFree(descriptor);
        return result;
    }

    /// The group of a path as text.
    std::string groupOf(const std::string& path)
    {
        PSID group = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(getNamedSecurityInfo(path, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, &group, nullptr,
                                       nullptr, &descriptor),
                  ERROR_SUCCESS);
        char* text = nullptr;
        EXPECT_TRUE(convertSidToStringSid(group, text));
        // The null test matters after a failed conversion, since building a std::string from a
        // null pointer is undefined.
        const std::string result = text != nullptr ? text : "";
        localFree(text);
        localFree(descriptor);
        return result;
    }

    // Must stay ahead of root, which is initialised from its path; members are initialised in the
    // order of their declaration.
    testing_support::TemporaryDirectory folder{"orv-acl"};
    const fs::path root{folder.path()};
    std::string file;
    testing_support::TemporaryMachineRoot machineRoot;
};

TEST_F(AccessListsTest, ANewFileIsOwnedByItsHostOwnerWithOneInheritedEntry)
{
    const std::string owner = sidForUid(::geteuid());
    // 2032127 is 0x1F01FF, full access to a file, and 16 is 0x10, the flag of an inherited entry.
    EXPECT_EQ(read(file), std::make_pair(owner, "allow " + owner + " 2032127 16;"));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A missing file must give an error and leave the descriptor null, so there is nothing to free
    // on this path.
    EXPECT_EQ(getNamedSecurityInfo((root / "missing").string(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &descriptor),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(descriptor, nullptr);
}

// Each case merges its entries into the list of a new file, which holds one inherited entry. The
// expected order is denials, then grants, then what is inherited, whatever the order in which the
// entries were passed.
TEST_F(AccessListsTest, EntriesAreAppliedInWindowsOrder)
{
    SidHolder users(usersGroupSid);
    SidHolder admins(administratorsGroupSid);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(getNamedSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                   &descriptor),
              ERROR_SUCCESS);
    const std::string owner = sidForUid(::geteuid());
    const std::string inherited = "allow " + owner + " 2032127 16;";

    const struct {
        const char* name;
        std::vector<ExplicitAccess> entries;
        // Some of the numbers: grants of 1 and 2 with equal flags merge into mask 3; 0xC0010040 is
        // 3221291072 in decimal; asking for flags 0x13 leaves 3, because the inherited bit 0x10 is
        // dropped.
        std::string expected;
    } cases[] = {
        {"grant", {access(GRANT_ACCESS, 1, 3, users.get())}, "allow S-1-5-32-545 1 3;" + inherited},
        {"grants of the same kind merge",
         {access(GRANT_ACCESS, 1, 3, users.get()), access(GRANT_ACCESS, 2, 3, users.get())},
         "allow S-1-5-32-545 3 3;" + inherited},
        {"a denial goes first",
         {access(GRANT_ACCESS, 1, 0, users.get()), access(DENY_ACCESS, 4, 0, admins.get())},
         "deny S-1-5-32-544 4 0;allow S-1-5-32-545 1 0;" + inherited},
        {"set replaces the trustee's entries",
         {access(GRANT_ACCESS, 1, 0, users.get()), access(DENY_ACCESS, 4, 0, users.get()),
          access(SET_ACCESS, 0xC0010040, 3, users.get())},
         "allow S-1-5-32-545 3221291072 3;" + inherited},
        {"revoke removes them",
         {access(GRANT_ACCESS, 1, 0, users.get()), access(GRANT_ACCESS, 1, 0, admins.get()),
          access(REVOKE_ACCESS, 0, 0, users.get())},
         "allow S-1-5-32-544 1 0;" + inherited},
        {"an inherited flag asked for is dropped", {access(GRANT_ACCESS, 1, 0x13, users.get())},
         "allow S-1-5-32-545 1 3;" + inherited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the file's own list and gets a new result, so no case builds
        // on the one before.
        PACL result = nullptr;
        ASSERT_EQ(setEntriesInAcl(static_cast<std::uint32_t>(c.entries.size()), c.entries.data(), dacl, &result),
                  ERROR_SUCCESS);
        std::vector<AccessEntry> entries;
        ASSERT_TRUE(readAccessList(result, entries));
        EXPECT_EQ(describe(entries), c.expected);
        localFree(result);
    }

    // The same entry with its trustee given by name is refused, and the result pointer stays null.
    ExplicitAccess byName = access(GRANT_ACCESS, 1, 0, users.get());
    byName.trustee.trusteeForm = TRUSTEE_IS_NAME;
    PACL result = nullptr;
    EXPECT_EQ(setEntriesInAcl(1, &byName, dacl, &result), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(result, nullptr);
    // Freed last, because the list that every call above starts from lies inside this descriptor.
    localFree(descriptor);
}

// Holding a privilege is not enough, it must also be enabled. The first attempt fails although
// SeRestorePrivilege is held, and succeeds once the token has it switched on. Making the current
// user the owner works without that step.
TEST_F(AccessListsTest, OwnershipOfOthersNeedsTheRestorePrivilege)
{
    seed({"SeTakeOwnershipPrivilege", "SeRestorePrivilege"});
    SidHolder users(usersGroupSid);
    SidHolder self(currentUserSid());
    EXPECT_EQ(setNamedSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users.get(), nullptr, nullptr, nullptr),
              ERROR_INVALID_OWNER);
    // The refused call must not have changed the owner.
    EXPECT_EQ(read(file).first, sidForUid(::geteuid()));
    EXPECT_EQ(setNamedSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, self.get(), nullptr, nullptr, nullptr),
              ERROR_SUCCESS);

    Handle token = NULL_HANDLE;
    ASSERT_TRUE(openProcessToken(getCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token));
    Luid restore;
    ASSERT_TRUE(lookupPrivilegeValue("", "SeRestorePrivilege", restore));
    TokenPrivileges change;
    change.privilegeCount = 1;
    change.privileges[0] = {restore, SE_PRIVILEGE_ENABLED};
    ASSERT_TRUE(adjustTokenPrivileges(token, false, &change, sizeof change, nullptr, nullptr));
    // adjustTokenPrivileges also returns true when it could not assign everything, so only the
    // last error shows that the privilege was really enabled.
    EXPECT_EQ(getLastError(), ERROR_SUCCESS);
    EXPECT_EQ(setNamedSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users.get(), nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(read(file).first, usersGroupSid);
    // Attributes of 0 switch the privilege off again, and the check below shows that it does not
    // stay enabled when the test ends.
    change.privileges[0].attributes = 0;
    ASSERT_TRUE(adjustTokenPrivileges(token, false, &change, sizeof change, nullptr, nullptr));
    EXPECT_FALSE(isPrivilegeEnabled("SeRestorePrivilege"));
    closeHandle(token);
}

// Being protected, the list lacks the inherited entry that the other lists show. Reading it
// through the new name proves that it belongs to the file and not to its path.
TEST_F(AccessListsTest, AProtectedListKeepsOnlyItsOwnEntriesAndFollowsRenames)
{
    SidHolder users(usersGroupSid);
    setList({access(GRANT_ACCESS, 1, 0, users.get())}, true);
    const std::string renamed = (root / "files" / "g.txt").string();
    fs::rename(file, renamed);
    EXPECT_EQ(read(renamed).second, "allow S-1-5-32-545 1 0;");
}

// Security kept with a file that cannot be read (here: refused by a write-only file's bits) is an
// error for whatever would report it or write from it, and what is kept stays as it is.
TEST_F(AccessListsTest, SecurityThatCannotBeReadIsAnErrorAndIsLeftAsItIs)
{
    SidHolder users(usersGroupSid);
    SidHolder admins(administratorsGroupSid);
    // Each call is made by the loop below on a thread without the overriding capabilities, and
    // answers its error as a value.
    const struct {
        const char* name;
        std::function<ErrorCode()> call;
    } cases[] = {
        {"reading it",
         [&] {
             // Asks for owner, group and list together and takes only the descriptor, as the error
             // is all that counts here.
             PSECURITY_DESCRIPTOR descriptor = nullptr;
             const ErrorCode error = getNamedSecurityInfo(
                 file, SE_FILE_OBJECT,
                 OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                 nullptr, nullptr, nullptr, &descriptor);
             localFree(descriptor);
             return error;
         }},
        {"setting its group alone",
         [&] {
             return setNamedSecurityInfo(file, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, admins.get(),
                                         nullptr, nullptr);
         }},
        {"a durable replace of the file, which carries it over",
         [&] { return writeFileDurably(file, "new") ? ERROR_SUCCESS : getLastError(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Group and list are set again in each round while the file can still be read, so a case
        // does not depend on what the previous one left behind.
        ASSERT_EQ(setNamedSecurityInfo(file, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, users.get(), nullptr,
                                       nullptr),
                  ERROR_SUCCESS);
        setList({access(GRANT_ACCESS, FILE_GENERIC_READ, 0, users.get())}, true);
        // Replaces all permission bits, so that not even the owner may read the file any more.
        fs::permissions(file, fs::perms::owner_write);
        EXPECT_EQ(withoutOverridingPermissions(c.call), ERROR_ACCESS_DENIED);
        // Comes before the checks, because read and groupOf need the read bit themselves.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read(file), std::make_pair(sidForUid(::geteuid()),
                                             "allow S-1-5-32-545 " + std::to_string(FILE_GENERIC_READ) + " 0;"));
        EXPECT_EQ(groupOf(file), usersGroupSid);
        // The failed replace must leave the old content in place, and the next check shows that it
        // leaves no temporary file beside it.
        EXPECT_EQ(oslayer_tests::content(file), "x");
        EXPECT_EQ(oslayer_tests::namesIn(root / "files"), std::vector<std::string>{"f.txt"});
    }
}

TEST_F(AccessListsTest, VolumesWithoutAccessLists)
{
    // The volume is given as a path prefix, here the folder that holds the test file.
    seed({}, {(root / "files").string()});
    EXPECT_EQ(read(file).second, "no list");
    SidHolder users(usersGroupSid);
    // Building a list in memory works without regard to any volume; only putting it on the file is
    // refused.
    const ExplicitAccess grant = access(GRANT_ACCESS, 1, 0, users.get());
    PACL list = nullptr;
    ASSERT_EQ(setEntriesInAcl(1, &grant, nullptr, &list), ERROR_SUCCESS);
    EXPECT_EQ(setNamedSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, list, nullptr),
              ERROR_NOT_SUPPORTED);
    localFree(list);
    // The machine root lies outside the seeded prefix, so it still has a list. This shows that the
    // setting applies by path and not to the whole machine.
    EXPECT_NE(read(machineRoot.path().string()).second, "no list");
}

// What a user's token may do with a file, as the file's owner and list say.
TEST_F(AccessListsTest, AnAccessCheckTakesTheEntriesInOrderForTheTokensUserAndGroups)
{
    // Made-up user SIDs, so that neither is the file's host owner, who would have rights of his
    // own.
    const std::string user = "S-1-5-21-1-2-3-1001";
    const std::string other = "S-1-5-21-1-2-3-1002";
    SidHolder users(usersGroupSid);
    SidHolder userSid(user);
    SidHolder otherSid(other);
    // Only the user is filled in; the grants to the Users group in the cases below must apply to
    // this identity all the same.
    TokenIdentity identity;
    identity.userSid = user;
    // An impersonation token, since accessCheck refuses a primary one.
    const Handle token = createTokenHandle(identity, TokenImpersonation, TOKEN_QUERY);
    struct Case {
        const char* what;
        std::vector<ExplicitAccess> entries;
        bool isProtected;
        std::uint32_t desired;
        bool granted;
    };
    // Protected cases see only their own entries; the last case sets none and sees only the
    // inherited one. In the case of added rights, 0x2 comes from the group's entry and 0x10000
    // from the user's, which together cover the request 0x10002. The denials are listed second,
    // but setEntriesInAcl puts them first, so they are met before the grant.
    const std::vector<Case> cases{
        {"a grant to a group of the user", {access(SET_ACCESS, GENERIC_READ | GENERIC_WRITE, 0, users.get())}, true,
         FILE_WRITE_DATA | FILE_READ_DATA, true},
        {"write without delete", {access(SET_ACCESS, GENERIC_READ | GENERIC_WRITE, 0, users.get())}, true, DELETE,
         false},
        {"rights from two entries add up",
         {access(SET_ACCESS, FILE_WRITE_DATA, 0, users.get()), access(SET_ACCESS, DELETE, 0, userSid.get())}, true,
         FILE_WRITE_DATA | DELETE, true},
        {"a denial to the user comes first",
         {access(SET_ACCESS, FILE_ALL_ACCESS, 0, users.get()), access(DENY_ACCESS, DELETE, 0, userSid.get())}, true,
         DELETE, false},
        {"a denial of another right refuses nothing",
         {access(SET_ACCESS, FILE_ALL_ACCESS, 0, users.get()), access(DENY_ACCESS, FILE_WRITE_DATA, 0, userSid.get())},
         true, DELETE, true},
        {"another user's grant", {access(SET_ACCESS, FILE_ALL_ACCESS, 0, otherSid.get())}, true, FILE_READ_DATA, false},
        {"an entry only for what inherits it",
         {access(SET_ACCESS, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, users.get())}, true,
         FILE_READ_DATA, false},
        {"the host owner's inherited entry, for another user", {}, false, FILE_READ_DATA, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        setList(entry.entries, entry.isProtected);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(getNamedSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &descriptor),
                  ERROR_SUCCESS);
        // Both start with values that no case expects, so the checks below pass only if
        // accessCheck has written its answers.
        std::uint32_t granted = 1;
        bool status = !entry.granted;
        // Returns true for a refusal as well: the return value says that the check was made, and
        // status holds its outcome.
        EXPECT_TRUE(accessCheck(descriptor, token, entry.desired, fileGenericMapping, granted, status));
        EXPECT_EQ(status, entry.granted);
        // The answer is all or nothing: the rights asked for when granted, and 0 otherwise.
        EXPECT_EQ(granted, entry.granted ? entry.desired : 0u);
        localFree(descriptor);
    }
    closeHandle(token);
}

TEST_F(AccessListsTest, AnAccessCheckRefusesAPrimaryTokenAndGenericRights)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(getNamedSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &descriptor),
              ERROR_SUCCESS);
    // Both tokens carry the same identity and differ only in their type, so the first refusal can
    // come from nothing else.
    TokenIdentity identity;
    identity.userSid = currentUserSid();
    const Handle primary = createTokenHandle(identity, TokenPrimary, TOKEN_QUERY);
    const Handle impersonation = createTokenHandle(identity, TokenImpersonation, TOKEN_QUERY);
    std::uint32_t granted = 0;
    bool status = false;
    EXPECT_FALSE(accessCheck(descriptor, primary, FILE_READ_DATA, fileGenericMapping, granted, status));
    EXPECT_EQ(getLastError(), ERROR_NO_IMPERSONATION_TOKEN);
    // The desired rights must already be specific ones. The mapping passed along does not
    // translate a generic right in the request.
    EXPECT_FALSE(accessCheck(descriptor, impersonation, GENERIC_READ, fileGenericMapping, granted, status));
    EXPECT_EQ(getLastError(), ERROR_GENERIC_NOT_MAPPED);
    // The host owner's own entry grants everything.
    EXPECT_TRUE(accessCheck(descriptor, impersonation, DELETE | FILE_WRITE_DATA, fileGenericMapping, granted, status));
    EXPECT_TRUE(status);
    localFree(descriptor);

    // Without it, the owner may still read and change the list, and nothing else.
    SidHolder other("S-1-5-21-1-2-3-1002");
    // A protected list that names only another user takes away the owner's inherited entry, so
    // what is still granted comes from ownership alone.
    setList({access(SET_ACCESS, FILE_ALL_ACCESS, 0, other.get())}, true);
    ASSERT_EQ(getNamedSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &descriptor),
              ERROR_SUCCESS);
    // The descriptor was read again after the change; the one checked before still described the
    // old list and has been freed.
    EXPECT_TRUE(accessCheck(descriptor, impersonation, READ_CONTROL | WRITE_DAC, fileGenericMapping, granted, status));
    EXPECT_TRUE(status);
    // Here too the call succeeds and status carries the refusal.
    EXPECT_TRUE(accessCheck(descriptor, impersonation, FILE_READ_DATA, fileGenericMapping, granted, status));
    EXPECT_FALSE(status);
    localFree(descriptor);
    closeHandle(primary);
    closeHandle(impersonation);
}

TEST_F(AccessListsTest, PrivilegesNotHeldAreNotAssigned)
{
    // Holds one privilege only, and not the one the test asks for.
    seed({"SeChangeNotifyPrivilege"});
    Handle token = NULL_HANDLE;
    ASSERT_TRUE(openProcessToken(getCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token));
    Luid takeOwnership;
    // The lookup ignores case and does not need the privilege to be held. It is 9 on Windows too.
    ASSERT_TRUE(lookupPrivilegeValue("", "setakeownershipprivilege", takeOwnership));
    EXPECT_EQ(takeOwnership.lowPart, 9u);
    TokenPrivileges change;
    change.privilegeCount = 1;
    change.privileges[0] = {takeOwnership, SE_PRIVILEGE_ENABLED};
    // Partial success: the call returns true, and ERROR_NOT_ALL_ASSIGNED is the only sign that the
    // privilege was not enabled.
    EXPECT_TRUE(adjustTokenPrivileges(token, false, &change, sizeof change, nullptr, nullptr));
    EXPECT_EQ(getLastError(), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(isPrivilegeEnabled("SeTakeOwnershipPrivilege"));

    Luid unknown;
    EXPECT_FALSE(lookupPrivilegeValue("", "SeMadeUpPrivilege", unknown));
    EXPECT_EQ(getLastError(), ERROR_NO_SUCH_PRIVILEGE);
    closeHandle(token);
    // The token was closed just before, so the same request now fails outright, with false and an
    // error about the handle.
    EXPECT_FALSE(adjustTokenPrivileges(token, false, &change, sizeof change, nullptr, nullptr));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
