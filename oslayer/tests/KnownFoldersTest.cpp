// oslayer/system/KnownFolders.h: known folders under the machine root, seeded or on the host.

#include "oslayer/system/KnownFolders.h"
#include "oslayer/seeds/FolderSeeds.h"

#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace oslayer;

using testing_support::ScopedVariable;

// Checks that the two folder lookups, one by GUID and one by CSIDL, agree on the same places and
// answer in the same way when they fail. The tests with a TemporaryMachineRoot expect paths below
// that root unless a folder has a seed, which can replace the path or make the lookup fail. The
// host test instead drops the machine root and steers the result through HOME and XDG_DATA_HOME. A
// last test pins the text form of a GUID. FolderCase rows feed the first test, which passes
// underRoot through expand before comparing.
struct FolderCase {
    KnownFolder folder;
    Guid id;
    int csidl;
    std::string underRoot; ///< relative to the machine root; %U is the user name
};

// Replaces the first %U and leaves text without one as it is, so "ProgramData" passes through and
// "Users/%U/Documents" becomes "Users/ann/Documents" for a user named ann.
std::string expand(std::string text)
{
    const auto at = text.find("%U");
    if (at != std::string::npos) {
        text.replace(at, 2, currentUserName());
    }
    return text;
}

TEST(KnownFolders, MachineRootHoldsEveryFolderThroughBothLookups)
{
    const testing_support::TemporaryMachineRoot root;
    const FolderCase cases[] = {
        {KnownFolder::LocalAppData, FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA, "Users/%U/AppData/Local"},
        {KnownFolder::Profile, FOLDERID_Profile, CSIDL_PROFILE, "Users/%U"},
        {KnownFolder::Documents, FOLDERID_Documents, CSIDL_PERSONAL, "Users/%U/Documents"},
        {KnownFolder::ProgramData, FOLDERID_ProgramData, CSIDL_COMMON_APPDATA, "ProgramData"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(knownFolderName(entry.folder));
        const std::string expected = (root.path() / expand(entry.underRoot)).string();
        std::string known;
        EXPECT_EQ(shGetKnownFolderPath(entry.id, 0, NULL_HANDLE, known), S_OK);
        EXPECT_EQ(known, expected);
        std::string shell;
        // The create flag shares the integer with the folder number, so the lookup has to separate
        // the two before it matches the folder.
        EXPECT_EQ(shGetFolderPath(entry.csidl | 0x8000 /* CSIDL_FLAG_CREATE */, NULL_HANDLE, SHGFP_TYPE_CURRENT, shell), S_OK);
        EXPECT_EQ(shell, expected);
    }
}

TEST(KnownFolders, SeedsRedirectOrFailOneFolderOnly)
{
    const testing_support::TemporaryMachineRoot root;
    setFolderSeed(KnownFolder::Documents, FolderSeed{"/elsewhere/Docs", std::nullopt});
    setFolderSeed(KnownFolder::ProgramData, FolderSeed{std::nullopt, hresultFromWin32(ERROR_FILE_NOT_FOUND)});

    // The marker text shows whether a call wrote its output: a failed lookup must leave it alone.
    std::string path = "untouched";
    EXPECT_EQ(shGetFolderPath(CSIDL_PERSONAL, NULL_HANDLE, 0, path), S_OK);
    EXPECT_EQ(path, "/elsewhere/Docs");
    path = "untouched";
    // 0x80070002 is the HRESULT form of Win32 error 2, ERROR_FILE_NOT_FOUND: failure bit, facility
    // 7, code 2.
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_ProgramData, 0, NULL_HANDLE, path), static_cast<HRESULT>(0x80070002u));
    EXPECT_EQ(path, "untouched");
    // Profile has no seed, so the seeds of its neighbours must not change its answer.
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_Profile, 0, NULL_HANDLE, path), S_OK);
    EXPECT_EQ(path, (root.path() / "Users" / currentUserName()).string());

    clearFolderSeed(KnownFolder::ProgramData);
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_ProgramData, 0, NULL_HANDLE, path), S_OK);
    EXPECT_EQ(path, (root.path() / "ProgramData").string());
}

TEST(KnownFolders, RefusesUnknownFoldersAndOtherUsersTokens)
{
    const testing_support::TemporaryMachineRoot root;
    std::string path;
    EXPECT_EQ(shGetKnownFolderPath(Guid{1, 2, 3, {}}, 0, NULL_HANDLE, path), E_INVALIDARG);
    EXPECT_EQ(shGetFolderPath(0x0007 /* CSIDL_STARTUP */, NULL_HANDLE, 0, path), E_INVALIDARG);
    // A token other than NULL_HANDLE is refused even though the folder itself is known.
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_Profile, 0, Handle{4}, path), E_INVALIDARG);
}

TEST(KnownFolders, WithoutMachineRootUsesTheHostPlaces)
{
    const ScopedVariable noRoot(machineRootVariable, nullptr);
    const ScopedVariable home("HOME", "/home/tester");
    std::string path;
    {
        const ScopedVariable data("XDG_DATA_HOME", "/data/tester");
        EXPECT_EQ(shGetKnownFolderPath(FOLDERID_LocalAppData, 0, NULL_HANDLE, path), S_OK);
        EXPECT_EQ(path, "/data/tester");
    }
    {
        // A relative XDG value is ignored, as the XDG rules say.
        const ScopedVariable data("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(shGetKnownFolderPath(FOLDERID_LocalAppData, 0, NULL_HANDLE, path), S_OK);
        EXPECT_EQ(path, "/home/tester/.local/share");
    }
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_Profile, 0, NULL_HANDLE, path), S_OK);
    EXPECT_EQ(path, "/home/tester");
    EXPECT_EQ(shGetKnownFolderPath(FOLDERID_Documents, 0, NULL_HANDLE, path), S_OK);
    EXPECT_EQ(path, "/home/tester/Documents");
    EXPECT_EQ(shGetFolderPath(CSIDL_COMMON_APPDATA, NULL_HANDLE, 0, path), S_OK);
    EXPECT_EQ(path, "/var/lib");
    // A seed needs a machine root to be stored under, so setting one here throws.
    EXPECT_THROW(setFolderSeed(KnownFolder::Profile, FolderSeed{"/x", std::nullopt}), std::runtime_error);
}

TEST(KnownFolders, GuidTextIsTheRegistryForm)
{
    char16_t buffer[39];
    // 39 units hold the 38 visible characters, braces and hyphens included, plus the terminator,
    // and the return value counts that terminator.
    ASSERT_EQ(stringFromGuid2(FOLDERID_LocalAppData, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}");
    // Small fields show the zero padding: 0xA fills eight digits as 0000000A and 0xB four as 000B.
    ASSERT_EQ(stringFromGuid2(Guid{0xA, 0xB, 0xC, {0, 1, 2, 3, 4, 5, 6, 0xFF}}, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{0000000A-000B-000C-0001-0203040506FF}");
    // One unit short of the full text gives 0, not a shortened GUID.
    EXPECT_EQ(stringFromGuid2(FOLDERID_Profile, buffer, 38), 0);
}

} // namespace
