// oslayer/registry/RegistryStore.h and RegistryKey.h: the file-backed registry, its values and rights.

#include "oslayer/registry/RegistryKey.h"
#include "oslayer/registry/RegistryStore.h"
#include "oslayer/seeds/RegistrySeeds.h"
#include "testing/FileContents.h"
#include "testing/PowerCutVolume.h"
#include "testing/ScopedVariable.h"
#include "testing/TemporaryMachineRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace oslayer;

namespace {

using testing_support::readFile;

// Turns a path literal into a RegistryPath for the calls below. It checks only as much as the
// parser does: an empty level, as in "HKCU\\A\\\\B", gets through here and is refused later by the
// store with ERROR_BAD_PATHNAME.
RegistryPath key(const std::string& text)
{
    return parseRegistryPath(text).value();
}

// GoogleTest builds a new fixture object for each test, so each test gets its own machine root and
// no hive file carries over from one to the next.
class RegistryStoreTest : public ::testing::Test {
protected:
    testing_support::TemporaryMachineRoot root;
};

TEST_F(RegistryStoreTest, HiveFilesLiveUnderTheMachineRoot)
{
    EXPECT_EQ(hiveFile(RegistryHive::LocalMachine), root.path() / "registry" / "HKEY_LOCAL_MACHINE.reg");
    EXPECT_EQ(hiveFile(RegistryHive::CurrentUser), root.path() / "registry" / "HKEY_CURRENT_USER.reg");
    EXPECT_EQ(hiveFile(RegistryHive::Users), root.path() / "registry" / "HKEY_USERS.reg");
}

TEST_F(RegistryStoreTest, OnlyTheMachineHiveIsReadableByOtherAccounts)
{
    // With this mask a file created with the usual 0666 comes out as 0644, which is right for the
    // machine hive only. The two user hives reach 0600 only if the store narrows the mode itself.
    // The mask belongs to the whole process, so the old one is put back at the end.
    const mode_t previous = ::umask(022);
    const struct {
        const char* key;
        std::filesystem::perms mode;
    } cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient", std::filesystem::perms(0644)},
        {"HKEY_CURRENT_USER\\SOFTWARE\\QuvCorp\\Holvex", std::filesystem::perms(0600)},
        {"HKEY_USERS\\S-1-5-21-1-2-3-1001\\SOFTWARE\\QuvCorp\\Holvex", std::filesystem::perms(0600)},
    };
    for (const auto& entry : cases) {
        const RegistryPath path = key(entry.key);
        // A temporary file left by an interrupted write does not lend its mode to the hive.
        std::filesystem::create_directories(hiveFile(path.hive).parent_path());
        std::ofstream(hiveFile(path.hive).string() + ".tmp") << "stale";
        // The mode is set directly, so the mask does not reduce it. 0666 differs from both
        // expected modes, and a hive that took over the leftover's mode would fail the check
        // below.
        std::filesystem::permissions(hiveFile(path.hive).string() + ".tmp", std::filesystem::perms(0666));
        ASSERT_EQ(registrySeedValue(path, RegistryValue::string("refreshToken", "secret")), ERROR_SUCCESS);
        EXPECT_EQ(std::filesystem::status(hiveFile(path.hive)).permissions(), entry.mode) << entry.key;
    }
    ::umask(previous);
}

TEST_F(RegistryStoreTest, ValuesKeepTypesCreationOrderAndTheCaseTheyWereCreatedWith)
{
    const RegistryPath client = key("HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient");
    ASSERT_EQ(registryCreateKey(client), ERROR_SUCCESS);
    ASSERT_EQ(registrySetValue(client, RegistryValue::string("Zeta", "z")), ERROR_SUCCESS);
    // The number lies above the signed 32-bit range, so a store that kept it as a signed int would
    // not give it back equal.
    ASSERT_EQ(registrySetValue(client, RegistryValue::dword("alpha", 0xfffffffeu)), ERROR_SUCCESS);
    ASSERT_EQ(registrySetValue(client, RegistryValue::qword("Big", 0x1122334455667788ull)), ERROR_SUCCESS);
    ASSERT_EQ(registrySetValue(client, RegistryValue::binary("blob", {0x00, 0xff, 0x10})), ERROR_SUCCESS);
    // Replacing a value by another case of its name keeps its place and its first spelling.
    ASSERT_EQ(registrySetValue(client, RegistryValue::string("ZETA", "again")), ERROR_SUCCESS);

    std::vector<RegistryValue> values;
    // The short hive name and the changed case must reach the key created above under its full
    // name.
    ASSERT_EQ(registryEnumValues(key("hklm\\software\\QUVCORP\\holvexclient"), values), ERROR_SUCCESS);
    const std::vector<RegistryValue> expected{
        RegistryValue::string("Zeta", "again"),
        RegistryValue::dword("alpha", 0xfffffffeu),
        RegistryValue::qword("Big", 0x1122334455667788ull),
        RegistryValue::binary("blob", {0x00, 0xff, 0x10}),
    };
    // The comparison covers order as well as content: "Zeta" comes before "alpha" because it was
    // created first, and it holds the text written last, under its first spelling.
    EXPECT_EQ(values, expected);

    RegistryValue read;
    EXPECT_EQ(registryQueryValue(client, "BIG", read), ERROR_SUCCESS);
    // The name in the answer is the stored "Big", not the "BIG" that was asked for.
    EXPECT_EQ(read, RegistryValue::qword("Big", 0x1122334455667788ull));
    EXPECT_EQ(registryQueryValue(client, "missing", read), ERROR_FILE_NOT_FOUND);
    // A missing key gives the same error as a missing value, so a caller cannot tell the two apart
    // by the code alone.
    EXPECT_EQ(registryQueryValue(key("HKLM\\SOFTWARE\\Nowhere"), "x", read), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStoreTest, SubkeysAreListedInCaseInsensitiveNameOrder)
{
    // The names are created out of order and in mixed case. Plain byte order would give 0000,
    // 0001, C, Properties, a, b; ignoring case puts "a" and "b" before "C".
    for (const char* name : {"b", "C", "a", "0001", "Properties", "0000"}) {
        ASSERT_EQ(registryCreateKey(key(std::string("HKLM\\Class\\") + name)), ERROR_SUCCESS);
    }
    std::vector<std::string> names;
    ASSERT_EQ(registryEnumSubKeys(key("HKLM\\Class"), names), ERROR_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"0000", "0001", "a", "b", "C", "Properties"}));
}

TEST_F(RegistryStoreTest, WritesToAReadOnlyKeyAreDeniedAndChangeNothing)
{
    const RegistryPath locked = key("HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp");
    // The value is written while the key is still open, so that there is something below the
    // protected key for the denied calls to aim at.
    ASSERT_EQ(registrySeedValue(locked.child("HolvexClient"), RegistryValue::string("clientExecutable", "Holvex.exe")),
              ERROR_SUCCESS);
    ASSERT_EQ(registrySeedKey(locked, RegistryAccess::ReadOnly), ERROR_SUCCESS);
    // Seeding is not bound by the rights it sets up: this subkey is added below a key that is
    // already read-only. The registrySetValue and registryCreateKey calls that follow are bound by
    // them.
    ASSERT_EQ(registrySeedKey(locked.child("Open"), RegistryAccess::FullControl), ERROR_SUCCESS);
    // Taken after the last seeding call, so any later difference in the file comes from a call
    // that should have been denied.
    const std::string before = readFile(hiveFile(RegistryHive::LocalMachine));

    // The right reaches the subkeys that have none of their own.
    EXPECT_EQ(registrySetValue(locked, RegistryValue::dword("n", 1)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(registrySetValue(locked.child("HolvexClient"), RegistryValue::string("clientExecutable", "evil.exe")),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(registryDeleteValue(locked.child("HolvexClient"), "clientExecutable"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(registryCreateKey(locked.child("HolvexClient\\paths")), ERROR_ACCESS_DENIED);
    // Creating a key that already exists is a success elsewhere only if it may be written; here
    // the right is checked although nothing new would be made.
    EXPECT_EQ(registryCreateKey(locked), ERROR_ACCESS_DENIED);
    EXPECT_EQ(registryDeleteTree(locked.child("HolvexClient")), ERROR_ACCESS_DENIED);
    // A writable key cannot be deleted while it holds a protected key.
    EXPECT_EQ(registryDeleteTree(key("HKLM\\SOFTWARE")), ERROR_ACCESS_DENIED);
    // This has to come before the write to "Open" at the end, which succeeds and does change the
    // file.
    EXPECT_EQ(readFile(hiveFile(RegistryHive::LocalMachine)), before);

    // Reading stays allowed, and a subkey with its own full right is writable.
    RegistryValue read;
    EXPECT_EQ(registryQueryValue(locked.child("HolvexClient"), "clientExecutable", read), ERROR_SUCCESS);
    EXPECT_EQ(read.text, "Holvex.exe");
    EXPECT_EQ(registryOpenKey(locked, RegistryAccessNeeded::Read), ERROR_SUCCESS);
    EXPECT_EQ(registryOpenKey(locked, RegistryAccessNeeded::Write), ERROR_ACCESS_DENIED);
    EXPECT_EQ(registrySetValue(locked.child("Open"), RegistryValue::dword("n", 1)), ERROR_SUCCESS);
}

TEST_F(RegistryStoreTest, ANoAccessKeyIsListedButCannotBeRead)
{
    const RegistryPath secret = key("HKLM\\SOFTWARE\\Secret");
    ASSERT_EQ(registrySeedValue(secret, RegistryValue::string("v", "x")), ERROR_SUCCESS);
    ASSERT_EQ(registrySeedKey(secret, RegistryAccess::NoAccess), ERROR_SUCCESS);

    std::vector<std::string> names;
    ASSERT_EQ(registryEnumSubKeys(key("HKLM\\SOFTWARE"), names), ERROR_SUCCESS);
    // Listing names needs the right to the parent only. The key's own NoAccess counts once the key
    // itself is opened or its values are read.
    EXPECT_EQ(names, std::vector<std::string>{"Secret"});
    RegistryValue read;
    EXPECT_EQ(registryQueryValue(secret, "v", read), ERROR_ACCESS_DENIED);
    std::vector<RegistryValue> values;
    EXPECT_EQ(registryEnumValues(secret, values), ERROR_ACCESS_DENIED);
    EXPECT_EQ(registryOpenKey(secret, RegistryAccessNeeded::Read), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryStoreTest, DeletingKeys)
{
    // One call makes the missing parents too: A and A\B exist afterwards, which the next deletions
    // rely on.
    ASSERT_EQ(registryCreateKey(key("HKCU\\A\\B\\C")), ERROR_SUCCESS);
    EXPECT_EQ(registryDeleteKey(key("HKCU\\A")), ERROR_ACCESS_DENIED) << "a key with subkeys";
    EXPECT_EQ(registryDeleteKey(key("HKCU\\A\\B\\C")), ERROR_SUCCESS);
    // Only B is left below A by now. registryDeleteKey would still refuse A because of it, while
    // registryDeleteTree takes both.
    EXPECT_EQ(registryDeleteTree(key("HKCU\\A")), ERROR_SUCCESS);
    EXPECT_EQ(registryOpenKey(key("HKCU\\A"), RegistryAccessNeeded::Read), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(registryDeleteTree(key("HKCU\\A")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(registryDeleteTree(key("HKCU")), ERROR_ACCESS_DENIED) << "a hive's root";
    EXPECT_EQ(registryCreateKey(key("HKCU\\A\\\\B")), ERROR_BAD_PATHNAME);
}

TEST_F(RegistryStoreTest, TheHivesAreSeparate)
{
    ASSERT_EQ(registrySeedValue(key("HKCU\\Software\\X"), RegistryValue::string("v", "user")), ERROR_SUCCESS);
    RegistryValue read;
    EXPECT_EQ(registryQueryValue(key("HKLM\\Software\\X"), "v", read), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(registryQueryValue(key("HKU\\Software\\X"), "v", read), ERROR_FILE_NOT_FOUND);
    // The full hive name and other cases of the key and value names find what was written through
    // "HKCU", so the misses above come from the hive and not from the spelling.
    EXPECT_EQ(registryQueryValue(key("HKEY_CURRENT_USER\\SOFTWARE\\x"), "V", read), ERROR_SUCCESS);
}

TEST_F(RegistryStoreTest, ACorruptHiveFileIsReportedAndNotOverwritten)
{
    std::filesystem::create_directories(hiveFile(RegistryHive::LocalMachine).parent_path());
    // "nope" is not a number, so the file does not parse, although its key line is well formed.
    std::ofstream(hiveFile(RegistryHive::LocalMachine)) << "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:nope\n";
    RegistryValue read;
    EXPECT_EQ(registryQueryValue(key("HKLM\\A"), "v", read), ERROR_BADDB);
    // A change has to fail here as well. If the store took an unreadable hive for an empty one,
    // this write would replace the whole file with a single value.
    EXPECT_EQ(registrySeedValue(key("HKLM\\A"), RegistryValue::dword("v", 1)), ERROR_BADDB);
    EXPECT_EQ(readFile(hiveFile(RegistryHive::LocalMachine)), "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:nope\n");
}

/// A key path of the given depth below HKEY_CURRENT_USER: "HKCU\k\k\...".
RegistryPath deepKey(std::size_t depth)
{
    std::string text = "HKCU";
    // The hive name does not count as a level: deepKey(2) is "HKCU\\k\\k", two levels deep.
    for (std::size_t i = 0; i < depth; ++i) {
        text += "\\k";
    }
    return key(text);
}

TEST_F(RegistryStoreTest, KeysDeeperThan512LevelsAreRefusedAndChangeNothing)
{
    ASSERT_EQ(registrySeedValue(key("HKCU\\Software"), RegistryValue::dword("v", 1)), ERROR_SUCCESS);
    const std::string before = readFile(hiveFile(RegistryHive::CurrentUser));
    RegistryValue read;
    std::vector<std::string> names;
    // 513 is the first depth past the limit. 50000 is far past it, where work done by recursion
    // once per level could run out of stack before the refusal.
    for (const std::size_t depth : {std::size_t{513}, std::size_t{50000}}) {
        SCOPED_TRACE(depth);
        const RegistryPath deep = deepKey(depth);
        // Each entry point is tried by itself, reads and deletions included. The answer must be
        // the depth error even though the key does not exist, where a shallow path would give
        // ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(registryCreateKey(deep), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(registrySeedKey(deep, RegistryAccess::ReadOnly), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(registrySeedValue(deep, RegistryValue::dword("v", 1)), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(registrySetValue(deep, RegistryValue::dword("v", 1)), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(registryOpenKey(deep, RegistryAccessNeeded::Read), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(registryQueryValue(deep, "v", read), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(registryEnumSubKeys(deep, names), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(registryDeleteTree(deep), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(readFile(hiveFile(RegistryHive::CurrentUser)), before);
    }

    // 512 levels are allowed: written, read back and deleted as a tree.
    const RegistryPath deepest = deepKey(512);
    ASSERT_EQ(registryCreateKey(deepest), ERROR_SUCCESS);
    ASSERT_EQ(registrySetValue(deepest, RegistryValue::string("leaf", "at the bottom")), ERROR_SUCCESS);
    ASSERT_EQ(registryQueryValue(deepest, "leaf", read), ERROR_SUCCESS);
    EXPECT_EQ(read, RegistryValue::string("leaf", "at the bottom"));
    // One more level below the 512 allowed makes 513, so the limit also holds for a path built
    // with child().
    EXPECT_EQ(registryCreateKey(deepest.child("k")), ERROR_INVALID_PARAMETER);
    // All 512 levels hang below the single key "HKCU\\k", so one tree deletion takes them away
    // with the value at the bottom.
    EXPECT_EQ(registryDeleteTree(key("HKCU\\k")), ERROR_SUCCESS);
    // The file is compared as text: after the tree is gone the hive must be written exactly as it
    // was before, with no empty keys left behind.
    EXPECT_EQ(readFile(hiveFile(RegistryHive::CurrentUser)), before);
}

TEST_F(RegistryStoreTest, AHiveFileWithATooDeepKeyIsMalformed)
{
    // 200,000 levels in one key line: read without recursion, refused, and left as it is.
    std::string line = "[HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 200000; ++i) {
        line += "\\k";
    }
    const std::string text = line + "]\n\"v\"=dword:1\n";
    std::filesystem::create_directories(hiveFile(RegistryHive::LocalMachine).parent_path());
    std::ofstream(hiveFile(RegistryHive::LocalMachine)) << text;
    RegistryKeyNode tree;
    EXPECT_EQ(registryLoadHive(RegistryHive::LocalMachine, tree), ERROR_BADDB);
    // The key asked for is only one level deep. The error shows that one bad key line makes the
    // whole hive unreadable, not just its own branch.
    EXPECT_EQ(registryOpenKey(key("HKLM\\k"), RegistryAccessNeeded::Read), ERROR_BADDB);
    EXPECT_EQ(registrySeedValue(key("HKLM\\A"), RegistryValue::dword("v", 1)), ERROR_BADDB);
    EXPECT_EQ(readFile(hiveFile(RegistryHive::LocalMachine)), text);
}

TEST(RegistryTextTest, AwkwardNamesAndDataSurviveTheTextForm)
{
    RegistryKeyNode node;
    // Only the upper key gets a right of its own. The subkey added below has none, and the text
    // form has to keep that difference: it comes back as nullopt, not as a copy of the parent's
    // right.
    node.access = RegistryAccess::ReadOnly;
    node.values = {
        RegistryValue::string("", "default"),
        RegistryValue::string("quote\"back\\slash", "line\nfeed\ttab\r\x01 end"),
        RegistryValue::expandString("path", "%HOME%\\bin"),
        RegistryValue::dword("max", 0xffffffffu),
        RegistryValue::qword("max64", ~0ull),
        RegistryValue::binary("empty", {}),
        RegistryValue::string("utf8 \xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87"),
    };
    // The "]" in this name is the character that also ends a key line, so the reader must not stop
    // at it.
    node.subKey("50% off]").values.push_back(RegistryValue::dword("n", 7));
    const std::string text = formatRegistryTree(RegistryPath{RegistryHive::Users, "S-1-5-21\\App"}, node);

    const auto sections = parseRegistryText(text);
    // One section for each key, the parent before its subkey; the checks by index below depend on
    // that order.
    ASSERT_EQ(sections.size(), 2u) << text;
    EXPECT_EQ(sections[0].key.text(), "HKEY_USERS\\S-1-5-21\\App");
    EXPECT_EQ(sections[0].access, RegistryAccess::ReadOnly);
    EXPECT_EQ(sections[0].values, node.values);
    EXPECT_EQ(sections[1].key.subKey, "S-1-5-21\\App\\50% off]");
    EXPECT_EQ(sections[1].access, std::nullopt);
    EXPECT_EQ(sections[1].values, std::vector<RegistryValue>{RegistryValue::dword("n", 7)});
}

TEST(RegistryTextTest, NumbersAreDecimalOrHexadecimalAfter0x)
{
    // A leading zero does not mean octal: "010" is ten, not eight, and "09" is valid. Only the
    // prefix 0x, in either case, switches to hexadecimal.
    const std::vector<std::pair<std::string, std::uint64_t>> cases{
        {"dword:010", 10},  {"dword:09", 9},    {"dword:0", 0},
        {"dword:0x10", 16}, {"dword:0XfF", 255}, {"qword:0x1122334455667788", 0x1122334455667788ull},
    };
    for (const auto& [data, number] : cases) {
        const auto sections = parseRegistryText("[HKLM\\A]\n\"v\"=" + data + "\n");
        EXPECT_EQ(sections.at(0).values.at(0).number, number) << data;
    }
    // Refused are trailing characters, a prefix without digits and a binary prefix. The sign and
    // the blank after "0x" matter because the C library's number functions would accept both if
    // they were handed the rest of the text.
    for (const std::string data : {"dword:09x", "dword:0x", "dword:0x-1", "dword:0x 1", "dword:0b1"}) {
        EXPECT_THROW(parseRegistryText("[HKLM\\A]\n\"v\"=" + data + "\n"), std::invalid_argument) << data;
    }
}

TEST(RegistryTextTest, MalformedTextIsRefusedWithItsLine)
{
    // 4294967296 is 2 to the power of 32, one more than a dword can hold, so it must be refused
    // and not wrap to 0. Lines are counted from 1, and a fault in a value is reported on the
    // value's line, not on that of its key.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\"v\"=sz:\"x\"\n", "line 1: value before any key"},
        {"[HKEY_NOWHERE\\A]\n", "line 1: unknown hive 'HKEY_NOWHERE'"},
        {"[HKLM\\A]\n\"v\"=dword:4294967296\n", "line 2: bad number '4294967296'"},
        {"[HKLM\\A]\n\"v\"=dword:-1\n", "line 2: bad number '-1'"},
        {"[HKLM\\A]\n\"v\"=binary:abc\n", "line 2: odd number of hex digits"},
        {"[HKLM\\A]\n\"v\"=sz:\"open\n", "line 2: unterminated text"},
        {"[HKLM\\A] access=write\n", "line 1: unknown access 'write'"},
        {"[HKLM\\A]\n\"v\"=multi_sz:\"x\"\n", "line 2: unknown value type 'multi_sz'"},
        {"[HKLM\\A\\\\B]\n", "line 1: bad key name"},
    };
    for (const auto& [text, message] : cases) {
        // Caught by hand because the message is checked too, not only the type of the exception.
        // ADD_FAILURE does not throw, so it is not swallowed by the catch below.
        try {
            parseRegistryText(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), "registry text " + message) << text;
        }
    }
}

// All processes write to one key in one hive file, each value under a name of its own. Had two
// writers started from the same old content, the later one would drop the other's value and the
// final count would fall below 4 * 20 = 80.
TEST_F(RegistryStoreTest, WritersInSeveralProcessesLoseNoUpdate)
{
    constexpr int processes = 4;
    constexpr int writesEach = 20;
    const RegistryPath shared = key("HKLM\\Shared");
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child counts its failures and reports them through its exit code, since a failed
            // expectation recorded in the child would not reach the parent. It leaves with _exit,
            // so the fixture's destructor and the exit handlers inherited from the parent do not
            // run in it.
            int failures = 0;
            for (int i = 0; i < writesEach; ++i) {
                const auto name = "p" + std::to_string(p) + "-" + std::to_string(i);
                failures += registrySeedValue(shared, RegistryValue::dword(name, static_cast<std::uint32_t>(i))) != 0;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    // Every child must have ended before the values are counted, or writes still under way would
    // look like lost ones.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<RegistryValue> values;
    ASSERT_EQ(registryEnumValues(shared, values), ERROR_SUCCESS);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(processes * writesEach));
}

// The hive's lock file can be opened by any account that can read it, and a writer can be stopped
// while it holds the lock: a change waits for it a bounded time and fails, changing nothing, instead
// of stopping for good (an elevated run's change included); once the lock is let go, changes work.
TEST_F(RegistryStoreTest, ALockHeldBeyondTheWaitFailsTheChangeWithATimeout)
{
    const RegistryPath client = key("HKLM\\SOFTWARE\\QuvCorp\\HolvexClient");
    ASSERT_EQ(registryCreateKey(client), ERROR_SUCCESS);
    ASSERT_EQ(registrySetValue(client, RegistryValue::dword("version", 1)), ERROR_SUCCESS);
    const std::string before = readFile(hiveFile(RegistryHive::LocalMachine));
    // Opened without O_CREAT, so the lock file must already be there from the writes above.
    // Reading rights are enough for an exclusive flock.
    const int holder = ::open((hiveFile(RegistryHive::LocalMachine).string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A flock belongs to the open file, not to the process, so this one also blocks the store's
    // own descriptor although both are in the same process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    // Runs on a thread of its own so that the wait can be limited from here.
    auto change = std::async(std::launch::async, [&] {
        return registrySetValue(client, RegistryValue::dword("version", 2));
    });
    const bool ended = change.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(holder); // lets a change that waits for good go on, so that the test ends either way
    EXPECT_TRUE(ended) << "the change waited for the lock for good";
    // If the change had not ended within 20 seconds, closing the holder lets it finish, and it
    // then succeeds. That case has already failed above, and get() cannot hang.
    EXPECT_EQ(change.get(), ended ? ERROR_TIMEOUT : ERROR_SUCCESS);
    if (ended) {
        EXPECT_EQ(readFile(hiveFile(RegistryHive::LocalMachine)), before);
    }

    // The lock went with the holder's descriptor, so the same call now works. The new number, 3,
    // tells this write from the one that timed out with 2.
    ASSERT_EQ(registrySetValue(client, RegistryValue::dword("version", 3)), ERROR_SUCCESS);
    RegistryValue read;
    ASSERT_EQ(registryQueryValue(client, "version", read), ERROR_SUCCESS);
    EXPECT_EQ(read, RegistryValue::dword("version", 3));
}

// ---- the key class ----

class RegistryKeyTest : public RegistryStoreTest {};

TEST_F(RegistryKeyTest, AWritableKeyIsCreatedAndReadBack)
{
    RegistryKey writable("HKEY_CURRENT_USER\\SOFTWARE\\QuvCorp\\Holvex");
    // Building a writable object does not create the key; the first value written does.
    EXPECT_FALSE(writable.exists());
    writable.setString("refreshToken", "token");
    writable.setInt("previewBuildsEnabled", -2);
    writable.setInt64("big", -5);
    writable.setBinary("blob", {'\x01', '\xff'});
    // Stored with its % names as they are: the variable is set only after this write, so the "C:"
    // read back below can come only from expanding at reading time.
    writable.setStringExpand("path", "%ORV_REGISTRY_TEST%\\x%NOT_SET_ANYWHERE%y");
    ::setenv("ORV_REGISTRY_TEST", "C:", 1);

    RegistryKey reader("HKEY_CURRENT_USER\\SOFTWARE\\QuvCorp\\Holvex", true);
    EXPECT_TRUE(reader.exists());
    EXPECT_EQ(reader.getString("REFRESHTOKEN"), "token");
    EXPECT_EQ(reader.getInt("previewBuildsEnabled"), -2);
    EXPECT_EQ(reader.getInt64("big"), -5);
    // A DWORD read as 64 bits is widened without its sign: -2 is kept as 0xfffffffe and comes back
    // as 4294967294, while getInt above gives -2 again.
    EXPECT_EQ(reader.getInt64("previewBuildsEnabled"), 0xfffffffe);
    EXPECT_EQ(reader.getBinary("blob"), (std::vector<char>{'\x01', '\xff'}));
    // A name that no variable matches stays in the text, percent signs included.
    EXPECT_EQ(reader.getStringExpand("path"), "C:\\x%NOT_SET_ANYWHERE%y");
    EXPECT_EQ(reader.type("big"), RegistryKey::REGT_QWORD);
    // Asking for the type of a missing value answers REGT_NONE, unlike the getters, which throw.
    EXPECT_EQ(reader.type("absent"), RegistryKey::REGT_NONE);
    RegistryKey::Values names;
    reader.values(names);
    EXPECT_EQ(names, (RegistryKey::Values{"refreshToken", "previewBuildsEnabled", "big", "blob", "path"}));
    ::unsetenv("ORV_REGISTRY_TEST");
}

TEST_F(RegistryKeyTest, FailuresThrowWithTheErrorNumberAndSetTheLastError)
{
    ASSERT_EQ(registrySeedValue(key("HKLM\\SOFTWARE\\QuvCorp\\HolvexClient"), RegistryValue::dword("n", 1)),
              ERROR_SUCCESS);
    ASSERT_EQ(registrySeedKey(key("HKLM\\SOFTWARE\\QuvCorp"), RegistryAccess::ReadOnly), ERROR_SUCCESS);
    const std::string before = readFile(hiveFile(RegistryHive::LocalMachine));

    const auto expectFailure = [](const std::function<void()>& action, ErrorCode code, const char* label) {
        // Cleared first, so that an error left by an earlier call cannot pass for the one expected
        // here.
        setLastError(ERROR_SUCCESS);
        try {
            action();
            ADD_FAILURE() << label << ": no exception";
        } catch (const Poco::Exception& error) {
            EXPECT_EQ(error.code(), static_cast<int>(code)) << label << ": " << error.displayText();
            EXPECT_EQ(getLastError(), code) << label;
        }
    };
    expectFailure([] { RegistryKey("HKLM\\Missing", true).getString("x"); }, ERROR_FILE_NOT_FOUND, "missing key");
    expectFailure([] { RegistryKey("HKLM\\SOFTWARE\\QuvCorp\\HolvexClient", true).getString("x"); },
                  ERROR_FILE_NOT_FOUND, "missing value");
    expectFailure([] { RegistryKey("HKLM\\SOFTWARE\\QuvCorp\\HolvexClient", true).getString("n"); },
                  ERROR_INVALID_DATA, "a DWORD read as text");
    // Opened writable, a key without write access refuses even reads, as the system does.
    expectFailure([] { RegistryKey("HKLM\\SOFTWARE\\QuvCorp\\HolvexClient").getInt("n"); }, ERROR_ACCESS_DENIED,
                  "writable open of a read-only key");
    expectFailure([] { RegistryKey("HKLM\\SOFTWARE\\QuvCorp\\HolvexClient").setInt("n", 2); }, ERROR_ACCESS_DENIED,
                  "write to a read-only key");
    // No right is set on this key. The refusal comes from the object having been opened read-only.
    expectFailure([] { RegistryKey("HKCU\\Free", true).setString("x", "y"); }, ERROR_ACCESS_DENIED,
                  "write through a read-only key object");
    expectFailure([] { RegistryKey("HKLM\\SOFTWARE\\QuvCorp").deleteKey(); }, ERROR_ACCESS_DENIED, "delete");
    // Here the constructor itself throws, as the path names no known root. A key that is merely
    // missing can still be built, and fails when it is read.
    expectFailure([] { RegistryKey("", true); }, ERROR_INVALID_PARAMETER, "empty path");
    expectFailure([] { RegistryKey("HKEY_CLASSES_ROOT\\x", true); }, ERROR_INVALID_PARAMETER, "unknown root");

    // Callers may catch by type, so the type must follow the error: not found, wrong kind of data,
    // bad argument.
    EXPECT_THROW(RegistryKey("HKLM\\Missing", true).getString("x"), Poco::NotFoundException);
    EXPECT_THROW(RegistryKey("HKLM\\SOFTWARE\\QuvCorp\\HolvexClient", true).getString("n"), Poco::DataFormatException);
    EXPECT_THROW(RegistryKey("nowhere"), Poco::InvalidArgumentException);
    EXPECT_EQ(readFile(hiveFile(RegistryHive::LocalMachine)), before);
    EXPECT_FALSE(RegistryKey("HKCU\\Free", true).exists()) << "a failed write through a read-only object creates nothing";
}

TEST_F(RegistryKeyTest, DeleteKeyRemovesTheWholeTree)
{
    RegistryKey("HKCU\\Run\\A\\B").setString("x", "1");
    RegistryKey parent("HKCU\\Run");
    RegistryKey::Keys keys;
    parent.subKeys(keys);
    // Only direct children are listed, by their own names: "A", and not "B" below it.
    EXPECT_EQ(keys, RegistryKey::Keys{"A"});
    RegistryKey("HKCU\\Run\\A").deleteKey();
    EXPECT_FALSE(RegistryKey("HKCU\\Run\\A\\B", true).exists());
    EXPECT_TRUE(RegistryKey("HKCU\\Run", true).exists());
    EXPECT_THROW(RegistryKey("HKCU\\Run").deleteValue("nothing"), Poco::NotFoundException);
}

TEST(RegistryStoreOnAVolume, AWrittenValueSurvivesAPowerCut)
{
    // This test does without the fixture, as its machine root has to lie on the volume whose power
    // is cut. The volume is declared first, so the variable that points to it is restored before
    // the volume goes away.
    testing_support::PowerCutVolume volume;
    const testing_support::ScopedVariable machineRoot(machineRootVariable, volume.path().c_str());
    const RegistryPath client = key("HKEY_LOCAL_MACHINE\\SOFTWARE\\QuvCorp\\HolvexClient");
    ASSERT_EQ(registrySeedValue(client, RegistryValue::string("version", "1.0.0.0")), ERROR_SUCCESS);
    // The second write replaces a hive file that already exists, so a cut could leave the old
    // version, a torn file or none.
    ASSERT_EQ(registrySeedValue(client, RegistryValue::string("version", "2.0.0.0")), ERROR_SUCCESS);
    // The power goes as soon as the call has returned, with no sync in between: success must
    // already mean that the value is on the disk.
    volume.cutPower();
    volume.remount();

    RegistryValue read;
    ASSERT_EQ(registryQueryValue(client, "version", read), ERROR_SUCCESS);
    EXPECT_EQ(read, RegistryValue::string("version", "2.0.0.0"));
}

} // namespace
