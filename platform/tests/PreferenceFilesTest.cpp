// platform/PreferenceFiles.h: the user's and the machine's preference files and their rights.

#include "platform/PreferenceFiles.h"

#include "foundation/windows/AccessControl.h"
#include "foundation/windows/FileAttributes.h"
#include "foundation/json/Json.h"
#include "foundation/json/JsonSerializer.h"
#include "oslayer/security/AccessLists.h"
#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/Memory.h"
#include "oslayer/security/Security.h"
#include "oslayer/seeds/ProcessSeeds.h"
#include "platform/tests/PreferencesTestSupport.h"
#include "testing/HeldFile.h"
#include "testing/Polling.h"
#include "testing/PowerCutVolume.h"
#include "testing/ScopedVariable.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace holvex::preferences;
using preferences_test::readFile;
using preferences_test::writeFile;

class PreferenceFileTest : public preferences_test::MachineTest {
protected:
    /// The file's object (fails the test when it does not parse).
    static Poco::JSON::Object::Ptr parsed(const std::string& path)
    {
        Poco::JSON::Parser parser;
        return parser.parse(readFile(path)).extract<Poco::JSON::Object::Ptr>();
    }

    /// Gives the path a protected list: SYSTEM all rights, the Users group the rights given.
    static void setUsersList(const std::string& path, std::uint32_t usersRights)
    {
        const holvex::operating_system::UniqueSid users = holvex::file_system::createUsersGroupSid();
        oslayer::PSID system = nullptr;
        ASSERT_TRUE(oslayer::convertStringSidToSid("S-1-5-18", system));
        oslayer::ExplicitAccess entries[2];
        entries[0].accessPermissions = oslayer::GENERIC_ALL;
        entries[0].accessMode = oslayer::SET_ACCESS;
        entries[0].trustee.name = system;
        entries[1].accessPermissions = usersRights;
        entries[1].accessMode = oslayer::SET_ACCESS;
        entries[1].trustee.trusteeType = oslayer::TRUSTEE_IS_GROUP;
        entries[1].trustee.name = users.get();
        oslayer::PACL list = nullptr;
        ASSERT_EQ(oslayer::setEntriesInAcl(2, entries, nullptr, &list), oslayer::ERROR_SUCCESS);
        EXPECT_EQ(oslayer::setNamedSecurityInfo(
                      path, oslayer::SE_FILE_OBJECT,
                      oslayer::DACL_SECURITY_INFORMATION | oslayer::PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, list, nullptr),
                  oslayer::ERROR_SUCCESS);
        oslayer::localFree(list);
        oslayer::localFree(system);
    }

    /// This process as the interactive user's launcher (an elevated one while not seeded).
    static oslayer::ProcessRecord userLauncher()
    {
        oslayer::ProcessRecord launcher;
        launcher.processId = static_cast<oslayer::ProcessId>(::getpid());
        launcher.exeFile = "ORVlauncher.exe";
        launcher.sessionId = 1;
        launcher.userSid = preferences_test::interactiveUserSid;
        return launcher;
    }

    /// The machine file, made by an elevated writer with the members given, then given lists
    /// under which the user's writes go in place; this process then runs as the user.
    void prepareMachineFileWrittenInPlace(const std::vector<std::pair<std::string, std::string>>& members,
                                          std::uint32_t folderRights, std::uint32_t fileRights)
    {
        PreferenceFile<std::string, SystemStoragePolicy> file;
        for (const auto& [key, value] : members) {
            file.write(key, value);
        }
        setUsersList(std::filesystem::path(machineFilePath()).parent_path().string(), folderRights);
        setUsersList(machineFilePath(), fileRights);
        oslayer::seedProcess(userLauncher());
        ASSERT_FALSE(holvex::file_system::mayReplaceFile(machineFilePath()));
    }

    /// Runs two probes that each write `writes` values under their own key at once, while `read`
    /// runs again and again on a thread of this process; how often it ran. Both must end with all
    /// their writes done.
    static int readWhileTwoProbesWrite(const std::vector<std::string>& command, int writes,
                                       const std::vector<std::string>& tail, const std::function<void()>& read)
    {
        const auto arguments = [&](const std::string& key) {
            std::vector<std::string> all = command;
            all.push_back(key);
            all.push_back(std::to_string(writes));
            all.insert(all.end(), tail.begin(), tail.end());
            return all;
        };
        preferences_test::ProbeProcess first(arguments("first"));
        preferences_test::ProbeProcess second(arguments("second"));
        std::atomic<bool> done{false};
        int reads = 0;
        std::thread reader([&] {
            while (!done) {
                read();
                ++reads;
            }
        });
        const auto firstRun = first.wait();
        const auto secondRun = second.wait();
        done = true;
        reader.join();
        for (const auto& run : {firstRun, secondRun}) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out, "written: " + std::to_string(writes) + "\n");
        }
        return reads;
    }

    /// The file's owner and its list's entries ("[inherited ]allow|deny <sid>").
    static std::pair<std::string, std::vector<std::string>> securityOf(const std::string& path)
    {
        oslayer::PSID owner = nullptr;
        oslayer::PACL dacl = nullptr;
        oslayer::PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(oslayer::getNamedSecurityInfo(path, oslayer::SE_FILE_OBJECT,
                                                oslayer::OWNER_SECURITY_INFORMATION
                                                    | oslayer::DACL_SECURITY_INFORMATION,
                                                &owner, nullptr, &dacl, nullptr, &descriptor),
                  oslayer::ERROR_SUCCESS);
        std::pair<std::string, std::vector<std::string>> security{
            holvex::file_system::sidToString(owner).valueOrDefault(), {}};
        std::vector<oslayer::AccessEntry> entries;
        EXPECT_TRUE(oslayer::readAccessList(dacl, entries));
        oslayer::localFree(descriptor);
        for (const auto& entry : entries) {
            security.second.push_back(
                std::string((entry.flags & oslayer::INHERITED_ACE) != 0 ? "inherited " : "")
                + (entry.type == oslayer::ACCESS_ALLOWED_ACE_TYPE ? "allow " : "deny ") + entry.sid);
        }
        return security;
    }
};

TEST_F(PreferenceFileTest, WritingIntoAMissingUserFileCreatesItWithExactlyThatMember)
{
    PreferenceFile<bool, LocalStoragePolicy> file;
    EXPECT_EQ(file.location(), userFilePath());

    file.write("disallowProblemReports", true);

    const auto object = parsed(userFilePath());
    ASSERT_EQ(object->size(), 1u);
    EXPECT_TRUE(object->get("disallowProblemReports").isBoolean());
    EXPECT_TRUE(object->getValue<bool>("disallowProblemReports"));
    EXPECT_EQ(loggedContaining("Creating configuration file"),
              std::vector<std::string>{"D: Creating configuration file '" + userFilePath()
                                       + "', because it doesn't exists."});
    // Nothing of the replacement is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(userFilePath()).parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(PreferenceFileTest, ForeignMembersKeepTheirValuesAndTypesWhenTheFileIsRewritten)
{
    writeFile(userFilePath(), R"({"count": 7, "ratio": 1.5, "name": "x\u00e9", "flag": false, "nothing": null,
                                  "list": [1, "two", {"three": 3}], "nested": {"deep": [true]}, "language": "de-DE"})");
    PreferenceFile<std::string, LocalStoragePolicy> strings;
    strings.write("language", "fr-FR");
    strings.remove("name");
    PreferenceFile<unsigned, LocalStoragePolicy> numbers;
    numbers.write("added", 12u);

    const auto object = parsed(userFilePath());
    EXPECT_EQ(holvex::json::stringify(*object),
              R"({"added":12,"count":7,"flag":false,"language":"fr-FR","list":[1,"two",{"three":3}],)"
              R"("nested":{"deep":[true]},"nothing":null,"ratio":1.5})");
}

TEST_F(PreferenceFileTest, AnUnreadableFileIsReplacedAndItsContentKeptBesideIt)
{
    writeFile(userFilePath(), "{\"language\": \"de-DE\", broken");
    PreferenceFile<std::string, LocalStoragePolicy> file;

    std::string value;
    EXPECT_FALSE(file.read("language", value));
    EXPECT_THROW(file.remove("language"), holvex::error_handling::TracedError);
    EXPECT_EQ(readFile(userFilePath()), "{\"language\": \"de-DE\", broken") << "read and remove leave the file";

    file.write("email", "someone@example.com");

    const auto object = parsed(userFilePath());
    ASSERT_EQ(object->size(), 1u);
    EXPECT_EQ(object->getValue<std::string>("email"), "someone@example.com");
    EXPECT_EQ(readFile(userFilePath() + ".unreadable"), "{\"language\": \"de-DE\", broken");
    EXPECT_EQ(loggedContaining("Falling back"),
              std::vector<std::string>{"E: Falling back to default content of the file '" + userFilePath()
                                       + "', because we cannot handle what's in there."});
}

TEST_F(PreferenceFileTest, TheMachineFileIsCreatedForTheUsersGroupAndKeepsItsRightsWhenRewritten)
{
    PreferenceFile<std::string, SystemStoragePolicy> file;
    EXPECT_EQ(file.location(), machineFilePath());
    file.write("storagePath", "D:/Storage");
    file.write("libraryPath", "D:/Games");

    EXPECT_EQ(loggedContaining("Users group"),
              std::vector<std::string>{"I: Adding read/write access and setting ownership for Users group to '"
                                       + machineFilePath() + "'."});
    oslayer::PSID owner = nullptr;
    oslayer::PACL dacl = nullptr;
    oslayer::PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(oslayer::getNamedSecurityInfo(machineFilePath(), oslayer::SE_FILE_OBJECT,
                                            oslayer::OWNER_SECURITY_INFORMATION | oslayer::DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, &dacl, nullptr, &descriptor),
              oslayer::ERROR_SUCCESS);
    EXPECT_EQ(holvex::file_system::sidToString(owner).valueOrDefault(), "S-1-5-32-545");
    std::vector<oslayer::AccessEntry> entries;
    ASSERT_TRUE(oslayer::readAccessList(dacl, entries));
    oslayer::localFree(descriptor);
    bool usersMayWrite = false;
    for (const auto& entry : entries) {
        usersMayWrite = usersMayWrite
            || (entry.sid == "S-1-5-32-545" && entry.type == oslayer::ACCESS_ALLOWED_ACE_TYPE
                && (entry.flags & oslayer::INHERITED_ACE) == 0);
    }
    EXPECT_TRUE(usersMayWrite);
    EXPECT_EQ(parsed(machineFilePath())->size(), 2u);
}

TEST_F(PreferenceFileTest, ARewriteKeepsTheOwnerAndAProtectedList)
{
    // Setting another owner needs these privileges, whoever runs the test.
    auto security = oslayer::seeds::readSeedForChange("security");
    Poco::JSON::Array::Ptr privileges(new Poco::JSON::Array);
    privileges->add("SeRestorePrivilege");
    privileges->add("SeTakeOwnershipPrivilege");
    security->set("heldPrivileges", privileges);
    oslayer::seeds::writeSeed("security", security);
    const holvex::operating_system::UniqueSid users = holvex::file_system::createUsersGroupSid();
    const std::string usersSid = "S-1-5-32-545";

    // The owner only: the list still comes from the folder.
    writeFile(userFilePath(), R"({"language": "de-DE"})");
    holvex::file_system::adjustProcessTokenAndSetNewDacl(userFilePath(), nullptr, nullptr,
                                                         holvex::file_system::SecurityFlag::SetOwner, users.get());
    PreferenceFile<std::string, LocalStoragePolicy> file;
    file.write("language", "fr-FR");
    EXPECT_EQ(securityOf(userFilePath()), (std::pair<std::string, std::vector<std::string>>{
                                              usersSid, {"inherited allow " + oslayer::currentUserSid()}}));

    // A list protected from the folder's entries stays protected.
    oslayer::ExplicitAccess grant;
    grant.accessPermissions = oslayer::GENERIC_READ | oslayer::GENERIC_WRITE;
    grant.accessMode = oslayer::SET_ACCESS;
    grant.trustee.trusteeType = oslayer::TRUSTEE_IS_GROUP;
    grant.trustee.name = users.get();
    oslayer::PACL list = nullptr;
    ASSERT_EQ(oslayer::setEntriesInAcl(1, &grant, nullptr, &list), oslayer::ERROR_SUCCESS);
    const oslayer::ErrorCode setError = oslayer::setNamedSecurityInfo(
        userFilePath(), oslayer::SE_FILE_OBJECT,
        oslayer::DACL_SECURITY_INFORMATION | oslayer::PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, list,
        nullptr);
    oslayer::localFree(list);
    ASSERT_EQ(setError, oslayer::ERROR_SUCCESS);
    const auto protectedSecurity = securityOf(userFilePath());
    ASSERT_EQ(protectedSecurity.second, std::vector<std::string>{"allow " + usersSid});

    file.write("language", "it-IT");
    EXPECT_EQ(securityOf(userFilePath()), protectedSecurity);
    EXPECT_EQ(parsed(userFilePath())->getValue<std::string>("language"), "it-IT");
    EXPECT_EQ(loggedContaining("Could not"), std::vector<std::string>{});
}

// A user's launcher saves the machine-wide file that an elevated one made for the Users group. The
// new file can take the old one's place only where the lists let the user delete the old one and
// add a file to the folder; elsewhere the file is written in place, keeping its identity.
TEST_F(PreferenceFileTest, AUserSavesTheMachineFileByReplacingItWhereTheListsAllowItElseInPlace)
{
    const std::string folder = std::filesystem::path(machineFilePath()).parent_path().string();
    // The file's identity on this host: its inode.
    const auto identity = [](const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_ino;
    };
    constexpr std::uint32_t read = oslayer::GENERIC_READ;
    constexpr std::uint32_t write = oslayer::GENERIC_READ | oslayer::GENERIC_WRITE;
    struct Case {
        const char* what;
        std::uint32_t folderRights;
        std::optional<std::uint32_t> fileRights; // nothing: as prepared
        bool replaced;
    };
    const Case cases[] = {
        {"as prepared, in a folder users may add files to", read | oslayer::FILE_ADD_FILE, std::nullopt, true},
        {"a file users may write but not delete", read | oslayer::FILE_ADD_FILE, write, false},
        {"a folder users may not add files to", read, std::nullopt, false},
        {"a folder that lets users delete what is in it", read | oslayer::FILE_ADD_FILE | oslayer::FILE_DELETE_CHILD,
         write, true},
    };
    const oslayer::ProcessRecord launcher = userLauncher();
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Made by an elevated writer.
        oslayer::unseedProcess(launcher.processId);
        std::filesystem::remove(machineFilePath());
        PreferenceFile<std::string, SystemStoragePolicy> file;
        file.write("storagePath", "D:/Storage");
        setUsersList(folder, entry.folderRights);
        if (entry.fileRights) {
            setUsersList(machineFilePath(), *entry.fileRights);
        }
        const auto before = identity(machineFilePath());
        capture.clear();

        oslayer::seedProcess(launcher);
        file.write("libraryPath", "D:/Games");

        const auto object = parsed(machineFilePath());
        EXPECT_EQ(object->getValue<std::string>("libraryPath"), "D:/Games");
        EXPECT_EQ(object->getValue<std::string>("storagePath"), "D:/Storage");
        EXPECT_EQ(identity(machineFilePath()) != before, entry.replaced);
        EXPECT_EQ(loggedContaining("writing it in place").size(), entry.replaced ? 0u : 1u);
        EXPECT_FALSE(std::filesystem::exists(machineFilePath() + ".tmp"));
    }
    oslayer::unseedProcess(launcher.processId);
}

// A writer killed at any moment of a write in place: the next reader and writer still find the
// stored path and every other member. Where the folder takes a new file, a large member makes the
// write long, and a copy stands in for the file; elsewhere the file is small, as the machine file
// is, and is never emptied.
TEST_F(PreferenceFileTest, KillsDuringAWriteInPlaceNeverLoseTheStoredPath)
{
    constexpr std::uint32_t read = oslayer::GENERIC_READ;
    constexpr std::uint32_t write = oslayer::GENERIC_READ | oslayer::GENERIC_WRITE;
    struct Case {
        const char* what;
        std::uint32_t folderRights;
        std::size_t largeMember;
    };
    for (const Case& entry : {Case{"a file users may write but not delete", read | oslayer::FILE_ADD_FILE, 256 << 10},
                              Case{"a folder users may not add files to", read, 100}}) {
        SCOPED_TRACE(entry.what);
        oslayer::unseedProcess(userLauncher().processId);
        std::filesystem::remove(machineFilePath());
        const std::string large(entry.largeMember, 'x');
        prepareMachineFileWrittenInPlace({{"storagePath", "D:/Storage"}, {"large", large}}, entry.folderRights, write);
        PreferenceFile<std::string, SystemStoragePolicy> file;
        std::mt19937 random(7);
        int shortSeen = 0;
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            preferences_test::ProbeProcess writer(
                {"write-machine", "writer", "0", preferences_test::interactiveUserSid});
            // Killed at once when the file is seen shorter than its large member (emptied, or half
            // written), else at some moment of its next writes.
            std::error_code error;
            const auto before = std::filesystem::last_write_time(machineFilePath(), error);
            ASSERT_TRUE(testing_support::waitUntil([&] {
                return std::filesystem::last_write_time(machineFilePath(), error) != before;
            })) << "the writer never wrote";
            const auto until = std::chrono::steady_clock::now()
                + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random));
            while (std::chrono::steady_clock::now() < until) {
                if (std::filesystem::file_size(machineFilePath(), error) < large.size() && !error) {
                    ++shortSeen;
                    break;
                }
            }
            writer.kill();
            writer.wait();

            std::string stored;
            EXPECT_TRUE(file.read("storagePath", stored));
            EXPECT_EQ(stored, "D:/Storage");
            std::string largeRead;
            EXPECT_TRUE(file.read("large", largeRead));
            EXPECT_EQ(largeRead.size(), large.size());
            ASSERT_NO_THROW(file.write("libraryPath", "D:/Games-" + std::to_string(round)));
            const auto object = parsed(machineFilePath());
            EXPECT_EQ(object->optValue<std::string>("storagePath", "<missing>"), "D:/Storage");
            EXPECT_EQ(object->optValue<std::string>("large", "").size(), large.size());
            EXPECT_EQ(object->optValue<std::string>("libraryPath", "<missing>"), "D:/Games-" + std::to_string(round));
            EXPECT_FALSE(std::filesystem::exists(machineFilePath() + ".copy"));
        }
        EXPECT_EQ(shortSeen, 0) << "the file was seen shorter than its large member";
    }
    oslayer::unseedProcess(userLauncher().processId);
}

// What a kill or a power cut inside a write in place can leave: the file empty or mixed, old and
// new, and the whole copy of the new text beside it. Readers and the next writer take the copy.
TEST_F(PreferenceFileTest, AFileLeftEmptyOrMixedByAWriteInPlaceIsReadFromItsCopy)
{
    const std::string whole = R"({"storagePath": "D:/Storage", "libraryPath": "D:/Games"})";
    const std::string old = R"({"storagePath": "D:/Storage", "large": [1, 2, 3, 4, 5, 6, 7, 8, 9]})";
    for (const std::string& left : {std::string(), whole.substr(0, 50) + old.substr(50)}) {
        SCOPED_TRACE("left: " + left);
        writeFile(machineFilePath(), left);
        writeFile(machineFilePath() + ".copy", whole);
        PreferenceFile<std::string, SystemStoragePolicy> file;
        capture.clear();

        std::string stored;
        EXPECT_TRUE(file.read("libraryPath", stored));
        EXPECT_EQ(stored, "D:/Games");
        EXPECT_EQ(loggedContaining("is read instead"),
                  std::vector<std::string>{"W: The file '" + machineFilePath() + "' is empty or unreadable; its copy '"
                                           + machineFilePath() + ".copy' is read instead."});

        file.write("previewBuildsEnabled", "true");
        const auto object = parsed(machineFilePath());
        EXPECT_EQ(object->optValue<std::string>("storagePath", "<missing>"), "D:/Storage");
        EXPECT_EQ(object->optValue<std::string>("libraryPath", "<missing>"), "D:/Games");
        EXPECT_EQ(loggedContaining("Falling back"), std::vector<std::string>{});
        std::filesystem::remove(machineFilePath() + ".copy");
    }
}

// A full disk: the room a longer text needs is found missing before anything is overwritten, and
// the file keeps its old document whole; once there is room again, the write goes through.
TEST_F(PreferenceFileTest, AWriteInPlaceOnAFullDiskLeavesTheOldDocumentWhole)
{
    const std::filesystem::path folder = std::filesystem::path(machineFilePath()).parent_path();
    std::filesystem::create_directories(folder);
    testing_support::PowerCutVolume::Options options;
    options.kind = testing_support::PowerCutVolume::Kind::Tmpfs;
    options.mountAt = folder;
    testing_support::PowerCutVolume volume(options);
    prepareMachineFileWrittenInPlace({{"storagePath", "D:/Storage"}}, oslayer::GENERIC_READ | oslayer::FILE_ADD_FILE,
                                     oslayer::GENERIC_READ | oslayer::GENERIC_WRITE);
    const std::string before = readFile(machineFilePath());
    PreferenceFile<std::string, SystemStoragePolicy> file;
    // Longer than the page the old document takes.
    const std::string longer(16 << 10, 'g');

    volume.fillLeaving(0);
    EXPECT_EQ(errorMessage([&] { file.write("libraryPath", longer); }).rfind("Failed to write preference 'libraryPath'", 0),
              0u);
    EXPECT_EQ(readFile(machineFilePath()), before);
    EXPECT_FALSE(std::filesystem::exists(machineFilePath() + ".copy"));

    volume.removeFiller();
    file.write("libraryPath", longer);
    const auto object = parsed(machineFilePath());
    EXPECT_EQ(object->optValue<std::string>("storagePath", "<missing>"), "D:/Storage");
    EXPECT_EQ(object->optValue<std::string>("libraryPath", "<missing>"), longer);
    oslayer::unseedProcess(userLauncher().processId);
}

// Two writers in place at once both succeed, in turns, and a reader meanwhile always finds the
// stored path: the file is never seen empty or half written through the layer.
TEST_F(PreferenceFileTest, TwoWritersInPlaceBothSucceedAndReadersAlwaysFindTheStoredPath)
{
    constexpr std::uint32_t write = oslayer::GENERIC_READ | oslayer::GENERIC_WRITE;
    prepareMachineFileWrittenInPlace({{"storagePath", "D:/Storage"}, {"large", std::string(64 << 10, 'x')}},
                                     oslayer::GENERIC_READ | oslayer::FILE_ADD_FILE, write);
    int misses = 0;
    const int reads = readWhileTwoProbesWrite({"write-machine"}, 100, {preferences_test::interactiveUserSid}, [&] {
        std::string stored;
        if (!PreferenceFile<std::string, SystemStoragePolicy>().read("storagePath", stored) || stored != "D:/Storage") {
            ++misses;
        }
    });
    EXPECT_EQ(misses, 0) << "of " << reads << " reads";
    const auto object = parsed(machineFilePath());
    EXPECT_EQ(object->optValue<std::string>("storagePath", "<missing>"), "D:/Storage");
    EXPECT_TRUE(object->has("first") || object->has("second"));
    oslayer::unseedProcess(userLauncher().processId);
}

// A file that cannot be read is not a file that holds nothing: a write never recreates it then.
// Held by a writer on a slow disk for longer than a plain read's second, it is waited for; held for
// longer than a writer waits, the write fails and the file keeps every member, also when the copy of
// an earlier write in place stands beside it (the file may have moved on since).
TEST_F(PreferenceFileTest, AFileThatCannotBeReadIsWaitedForOrLeftAsItIsNeverRecreated)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;
        bool olderCopy;
        bool written;
    };
    for (const Case& held :
         {Case{"held for a second and a half", std::chrono::milliseconds(1500), false, true},
          Case{"held for longer than a writer waits", std::chrono::seconds(30), false, false},
          Case{"held for longer than a writer waits, an older copy beside it", std::chrono::seconds(30), true, false}}) {
        SCOPED_TRACE(held.name);
        std::filesystem::remove(machineFilePath());
        std::filesystem::remove(machineFilePath() + ".copy");
        PreferenceFile<std::string, SystemStoragePolicy> file;
        file.write("storagePath", "D:/Storage");
        if (held.olderCopy) {
            writeFile(machineFilePath() + ".copy", R"({"previewBuildsEnabled": "true"})");
        }
        const std::string before = readFile(machineFilePath());
        capture.clear();

        std::string error;
        {
            const testing_support::HeldFile writer(machineFilePath(), held.hold);
            EXPECT_TRUE(writer.held());
            error = errorMessage([&] { file.write("libraryPath", "D:/Games"); });
        }
        const auto object = parsed(machineFilePath());
        EXPECT_EQ(object->optValue<std::string>("storagePath", "<missing>"), "D:/Storage");
        if (held.written) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(object->optValue<std::string>("libraryPath", "<missing>"), "D:/Games");
        } else {
            EXPECT_EQ(error, "Failed to write preference 'libraryPath' with value 'D:/Games': the file cannot be "
                             "read, so it is left as it is.");
            EXPECT_EQ(readFile(machineFilePath()), before);
        }
        EXPECT_EQ(loggedContaining("Falling back"), std::vector<std::string>{});
    }
}

TEST_F(PreferenceFileTest, ReadConvertsTheMemberToTheStoresType)
{
    writeFile(userFilePath(), R"({"number": 42, "text": "7", "flag": true, "big": 18446744073709551615})");
    writeFile(machineFilePath(), R"({"big": 18446744073709551615})");

    std::string text;
    EXPECT_TRUE((PreferenceFile<std::string, LocalStoragePolicy>().read("number", text)));
    EXPECT_EQ(text, "42");
    int number = 0;
    EXPECT_TRUE((PreferenceFile<int, LocalStoragePolicy>().read("text", number)));
    EXPECT_EQ(number, 7);
    unsigned flagAsNumber = 0;
    EXPECT_TRUE((PreferenceFile<unsigned, LocalStoragePolicy>().read("flag", flagAsNumber)));
    EXPECT_EQ(flagAsNumber, 1u);
    unsigned long long big = 0;
    EXPECT_TRUE((PreferenceFile<unsigned long long, SystemStoragePolicy>().read("big", big)));
    EXPECT_EQ(big, 18446744073709551615ull);

    // Present but not convertible: read throws, exists answers false with a warning.
    PreferenceFile<int, LocalStoragePolicy> narrow;
    EXPECT_THROW(narrow.read("big", number), Poco::Exception);
    capture.clear();
    EXPECT_FALSE(narrow.exists("big"));
    EXPECT_EQ(logged(), std::vector<std::string>{"W: Failed to determine if key 'big' exists."});
}

TEST_F(PreferenceFileTest, ReadingFromAMissingFileFindsNothingAndCreatesNothing)
{
    bool value = true;
    EXPECT_FALSE((PreferenceFile<bool, LocalStoragePolicy>().read("disallowProblemReports", value)));
    EXPECT_FALSE((PreferenceFile<bool, SystemStoragePolicy>().exists("previewBuildsEnabled")));
    EXPECT_FALSE(std::filesystem::exists(userFilePath()));
    EXPECT_FALSE(std::filesystem::exists(machineFilePath()));
}

TEST_F(PreferenceFileTest, RemoveFailures)
{
    PreferenceFile<std::string, LocalStoragePolicy> file;
    EXPECT_EQ(errorMessage([&] { file.remove("email"); }), "Failed to read from the preference file.");
    EXPECT_FALSE(std::filesystem::exists(userFilePath()));

    writeFile(userFilePath(), R"({"username": "someone"})");
    EXPECT_EQ(errorMessage([&] { file.remove("email"); }), "The preference 'email' does not exist, unable to remove.");
    EXPECT_EQ(readFile(userFilePath()), R"({"username": "someone"})");
}

TEST_F(PreferenceFileTest, AReadOnlyFileIsNotReplaced)
{
    writeFile(userFilePath(), R"({"language": "de-DE"})");
    holvex::file_system::setReadOnly(userFilePath(), true);
    PreferenceFile<bool, LocalStoragePolicy> file;

    EXPECT_EQ(errorMessage([&] { file.write("disallowProblemReports", false); }),
              "Failed to write preference 'disallowProblemReports' with value 'false'.");
    EXPECT_EQ(readFile(userFilePath()), R"({"language": "de-DE"})");
}

/// After a clean run of the probe's write, whose file calls the preload counted in `count`: one
/// run with each of those calls failing in turn (`run(at)`) fails the write and leaves the file at
/// `path` holding `before`.
void expectEachCountedCallFailsTheWrite(const std::function<preferences_test::ProbeRun(long)>& run,
                                        const std::filesystem::path& count, const std::string& path,
                                        const std::string& before)
{
    const long accesses = std::stol(readFile(count.string()));
    EXPECT_GT(accesses, 0);
    for (long at = 1; at <= accesses; ++at) {
        SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(accesses) + " fails");
        const preferences_test::ProbeRun failed = run(at);
        EXPECT_NE(failed.out, "written: 1\n") << failed.err;
        EXPECT_EQ(readFile(path), before) << failed.err;
    }
}

TEST_F(PreferenceFileTest, AFailedWriteOrFlushLeavesTheOldFileWholeHiddenOrNot)
{
    // Each write, then each flush, of config.json (or of what is written beside it), in turn, fails
    // with EIO in a process of its own: the write is reported as failed, and the file holds the old
    // document, whether it is a plain file or a hidden one (which is unhidden to be written).
    const std::filesystem::path count = std::filesystem::path(userFilePath()).parent_path().parent_path() / "accesses.txt";
    testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
    testing_support::ScopedVariable countFile("ORV_TEST_FAULT_COUNT_FILE", count.c_str());
    testing_support::ScopedVariable faultFile("ORV_TEST_FAULT_FILE", "config.json*");
    const std::string old = R"({"language": "de-DE"})";
    for (const bool hidden : {false, true}) {
        for (const char* call : {"write", "fsync"}) {
            SCOPED_TRACE(std::string(hidden ? "hidden, " : "plain, ") + call);
            testing_support::ScopedVariable faultCall("ORV_TEST_FAULT_CALL", call);
            const auto run = [&](long at) {
                writeFile(userFilePath(), old);
                holvex::file_system::setHidden(userFilePath(), hidden);
                testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(at).c_str());
                return preferences_test::runProbe({"write", "channel", "1"});
            };
            const preferences_test::ProbeRun clean = run(0);
            ASSERT_EQ(clean.out, "written: 1\n") << clean.err;
            EXPECT_EQ(parsed(userFilePath())->optValue<std::string>("language", "<missing>"), "de-DE");
            EXPECT_FALSE(holvex::file_system::isHidden(userFilePath()));
            expectEachCountedCallFailsTheWrite(run, count, userFilePath(), old);
        }
    }
}

TEST_F(PreferenceFileTest, ADamagedFileIsLeftAsItIsWhenItsCopyCannotBeKept)
{
    // Each write, flush and rename of the copy kept of a file that holds no document, in turn, fails
    // with EIO in a process of its own: the file is not replaced without its copy, and the write
    // fails.
    const std::filesystem::path count = std::filesystem::path(userFilePath()).parent_path().parent_path() / "accesses.txt";
    testing_support::ScopedVariable preload("LD_PRELOAD", ORV_FILE_FAULT_LIBRARY);
    testing_support::ScopedVariable countFile("ORV_TEST_FAULT_COUNT_FILE", count.c_str());
    testing_support::ScopedVariable faultFile("ORV_TEST_FAULT_FILE", "config.json.unreadable*");
    const std::string damaged = "{\"language\": \"de-DE\", broken";
    for (const char* call : {"write", "fsync", "rename"}) {
        SCOPED_TRACE(call);
        testing_support::ScopedVariable faultCall("ORV_TEST_FAULT_CALL", call);
        const auto run = [&](long at) {
            writeFile(userFilePath(), damaged);
            std::filesystem::remove(userFilePath() + ".unreadable");
            testing_support::ScopedVariable failAt("ORV_TEST_FAULT_AT", std::to_string(at).c_str());
            return preferences_test::runProbe({"write", "channel", "1"});
        };
        const preferences_test::ProbeRun clean = run(0);
        ASSERT_EQ(clean.out, "written: 1\n") << clean.err;
        EXPECT_EQ(readFile(userFilePath() + ".unreadable"), damaged);
        expectEachCountedCallFailsTheWrite(run, count, userFilePath(), damaged);
    }
}

TEST_F(PreferenceFileTest, WritersInTwoProcessesNeverLeaveAFileThatFailsToParse)
{
    writeFile(userFilePath(), R"({"foreign": [1, 2]})");
    // Read while both write: the file is always there and always a whole document.
    std::vector<std::string> badReads;
    const int reads = readWhileTwoProbesWrite({"write"}, 150, {}, [&] {
        const std::string text = readFile(userFilePath());
        try {
            Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        } catch (const Poco::Exception&) {
            badReads.push_back(text);
        }
    });
    EXPECT_EQ(badReads, std::vector<std::string>{}) << "of " << reads << " reads";
    const auto object = parsed(userFilePath());
    EXPECT_EQ(holvex::json::toJsonText(object->get("foreign")), "[1,2]");
    // The last writer wins: a process's member holds one of its own values or was lost to the
    // other's rewrite, and at least the last rewrite's own member is there.
    for (const std::string key : {"first", "second"}) {
        if (object->has(key)) {
            EXPECT_EQ(object->getValue<std::string>(key).rfind(key + "-", 0), 0u);
        }
    }
    EXPECT_TRUE(object->has("first") || object->has("second"));
}

TEST_F(PreferenceFileTest, AWrittenValueSurvivesAPowerCutWholeAndTheFileNeverEndsEmpty)
{
    // The user's configuration folder is a volume of its own, whose power the test cuts.
    const std::filesystem::path folder = std::filesystem::path(userFilePath()).parent_path();
    std::filesystem::create_directories(folder);
    testing_support::PowerCutVolume::Options options;
    options.mountAt = folder;
    testing_support::PowerCutVolume volume(options);
    PreferenceFile<std::string, LocalStoragePolicy> file;
    file.write("channel", "old");
    volume.sync();

    file.write("channel", "new");
    volume.cutPower();
    volume.remount();

    const auto object = parsed(userFilePath());
    EXPECT_EQ(object->optValue<std::string>("channel", "<missing>"), "new");
    EXPECT_FALSE(std::filesystem::exists(userFilePath() + ".tmp"));
}

} // namespace
