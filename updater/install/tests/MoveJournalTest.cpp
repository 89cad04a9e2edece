// updater/install/MoveJournal.h: the move journal's records, cut or damaged.

#include "updater/install/MoveJournal.h"

#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/WinError.h"

#include "testing/updater/UpdaterTestSupport.h"

#include <Poco/Checksum.h>

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace orv::updater_components;
namespace fs = std::filesystem;

// Writes a move journal through its own append calls, then reads it back whole, or after the bytes
// on disk were cut, damaged or replaced. A record is one line: the payload's length in decimal,
// its CRC-32 as eight hex digits and the payload, parted by single spaces and closed by a line
// break. The checksum helper lets a test build such a line by hand. A cut last record is dropped
// silently, while damage with records after it raises a TracedError. The fixture's journal keeps
// one path, so a test that needs a second journal must remove or overwrite the first.
std::uint32_t crc32Of(const std::string& bytes)
{
    Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
    checksum.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return checksum.checksum();
}

class MoveJournalTest : public updater_test::UpdaterTest {
protected:
    // scratch comes from the base class, which is constructed before this member, so its path can
    // be used here.
    MoveJournal journal{scratch.string(), "desktop-orv-launcher"};
};

TEST_F(MoveJournalTest, RecordsReadBackInOrderWithTheCommit)
{
    RecordedComponent component;
    component.id = "desktop-orv-launcher";
    component.installPath = "/games/orv";
    component.version = "2.0.0.0";
    component.channel = "beta-2";
    component.files = {"/games/orv/a.dll", "/games/orv/b \"quoted\"\n.dll"};
    component.links = {{"/games/orv/current", "a.dll"}};
    component.previousFiles = {"/games/orv/old.dll"};
    component.previousLinks = {"/games/orv/older"};
    component.changed = true;

    journal.appendCreatedFolder("/games/orv/new");
    journal.appendReplaced({"/games/orv/a.dll", "/games/orv/a.dll.old"});
    journal.appendAdded("/games/orv/b.dll");
    // Sets the third member, which the first replacement leaves out, so the comparison below also
    // shows that it is kept per record.
    journal.appendReplaced({"/games/orv/c.dll", "/games/orv/c.dll.1.old", true});
    const MoveJournalContent moving = journal.read();
    EXPECT_EQ(moving.phase, MovePhase::Moving);
    EXPECT_EQ(moving.replacedFiles, (std::vector<Replacement>{{"/games/orv/a.dll", "/games/orv/a.dll.old"},
                                                              {"/games/orv/c.dll", "/games/orv/c.dll.1.old", true}}));
    EXPECT_EQ(moving.addedFiles, (std::vector<std::string>{"/games/orv/b.dll"}));
    EXPECT_EQ(moving.createdFolders, (std::vector<std::string>{"/games/orv/new"}));
    // No record at all, as opposed to an empty list of components: the list arrives only with the
    // commit.
    EXPECT_FALSE(moving.record);

    EXPECT_EQ(journal.appendCommit({component}), AppendOutcome::Written);
    const MoveJournalContent committed = journal.read();
    EXPECT_EQ(committed.phase, MovePhase::Committing);
    // ASSERT rather than EXPECT here and on the size, because the lines after them dereference the
    // record and take its first element.
    ASSERT_TRUE(committed.record);
    ASSERT_EQ(committed.record->size(), 1u);
    const RecordedComponent& read = committed.record->front();
    EXPECT_EQ(read.id, component.id);
    EXPECT_EQ(read.installPath, component.installPath);
    EXPECT_EQ(read.version, component.version);
    EXPECT_EQ(read.channel, component.channel);
    EXPECT_EQ(read.files, component.files);
    EXPECT_EQ(read.links, component.links);
    EXPECT_EQ(read.previousFiles, component.previousFiles);
    EXPECT_EQ(read.previousLinks, component.previousLinks);
    EXPECT_TRUE(read.changed);
}

TEST_F(MoveJournalTest, ARecordThatWouldNotReadBackIsRefusedAndTheJournalStaysReadable)
{
    // Control bytes and a NUL read back as written; bytes that are no UTF-8 (a folder name in another
    // encoding, a lone surrogate from a Windows name) cannot be held by the record's text.
    const std::string odd("/games/orv/\x01\x7f\tn\0ul.dll", 23);
    journal.appendReplaced({"/games/orv/a.dll", "/games/orv/a.dll.old"});
    journal.appendAdded(odd);
    // In the first name 0xff can start no UTF-8 sequence, and 0xc3 needs a continuation byte but
    // is followed by "("; in the second, ed a0 80 would encode the surrogate U+D800.
    const std::string unreadables[] = {"/games/\xff\xc3(/a.dll", "/games/\xed\xa0\x80.dll"};
    for (const std::string& unreadable : unreadables) {
        SCOPED_TRACE(unreadable);
        EXPECT_THROW(journal.appendAdded(unreadable), holvex::error_handling::TracedError);
        EXPECT_THROW(journal.appendReplaced({unreadable, unreadable + ".old"}),
                     holvex::error_handling::TracedError);
        RecordedComponent component;
        component.files = {unreadable};
        // A commit reports the refusal through its outcome where the other appends throw, so a
        // caller has to look at the result.
        EXPECT_EQ(journal.appendCommit({component}), AppendOutcome::NotWritten);
    }

    // Six refused appends lie behind this read. Had one of them left part of a line, the journal
    // would hold more than its two good records or fail to read.
    const MoveJournalContent content = journal.read();
    EXPECT_EQ(content.phase, MovePhase::Moving);
    EXPECT_EQ(content.replacedFiles, (std::vector<Replacement>{{"/games/orv/a.dll", "/games/orv/a.dll.old"}}));
    EXPECT_EQ(content.addedFiles, (std::vector<std::string>{odd}));
}

TEST_F(MoveJournalTest, AJournalCutAtAnyByteReadsAsTheRecordsBeforeTheCut)
{
    journal.appendReplaced({"/games/orv/a.dll", "/games/orv/a.dll.old"});
    // A line break in a name is no record's end.
    journal.appendAdded("/games/orv/b\n.dll");
    journal.appendCommit({});
    const std::string whole = updater_test::content(journal.path());
    // Raw line breaks mark only record ends, since the one in the name is escaped in the payload.
    // The offset counts the break itself: a cut at firstEnd - 1 has the whole payload but no
    // break, and gives no replacement.
    const std::size_t firstEnd = whole.find('\n') + 1;
    const std::size_t secondEnd = whole.find('\n', firstEnd) + 1;
    // Starts with an empty file, which reads as a journal without records, and stops one byte
    // short of the whole, the only length at which the commit would count.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        updater_test::write(journal.path(), whole.substr(0, length));
        const MoveJournalContent content = journal.read();
        EXPECT_EQ(content.replacedFiles.size(), length >= firstEnd ? 1u : 0u);
        EXPECT_EQ(content.addedFiles.size(), length >= secondEnd ? 1u : 0u);
        EXPECT_EQ(content.phase, MovePhase::Moving);
    }
}

TEST_F(MoveJournalTest, DamageBeforeTheLastRecordIsAnErrorAndTheEarlierFormsAreRead)
{
    journal.appendReplaced({"/games/orv/a.dll", "/games/orv/a.dll.old"});
    journal.appendAdded("/games/orv/b.dll");
    std::string text = updater_test::content(journal.path());
    // The first match lies in the first record's payload. One letter is swapped for another, so
    // the length still fits and only the checksum can tell; the record after it rules out a torn
    // end.
    text[text.find("a.dll")] = 'x';
    updater_test::write(journal.path(), text);
    // rfind with position 0 matches only at the start, so a result of 0 means "begins with" and
    // the rest of the message stays free.
    EXPECT_EQ(updater_test::tracedMessage([&] { journal.read(); }).rfind("The move journal '" + journal.path() +
                                                                         "' is damaged.",
                                                                     0),
              0u);

    // A record after the commit is no journal of ours either.
    fs::remove(journal.path());
    journal.appendCommit({});
    // The append itself accepts a record after the commit; it is read() that refuses the order.
    journal.appendAdded("/games/orv/late.dll");
    EXPECT_NE(updater_test::tracedMessage([&] { journal.read(); }), "<no error>");

    // The earlier form is a single JSON object with no length or checksum, and it lists only the
    // installed names, so the backup is derived: a.dll gives a.dll.old.
    updater_test::write(journal.path(), R"({"phase":"committing","replacedFiles":["/games/orv/a.dll"]})");
    const MoveJournalContent earlier = journal.read();
    EXPECT_EQ(earlier.phase, MovePhase::Committing);
    EXPECT_EQ(earlier.replacedFiles, (std::vector<Replacement>{{"/games/orv/a.dll", "/games/orv/a.dll.old"}}));
    EXPECT_FALSE(earlier.record);

    // A replacement record that names no backup kept the installed copy under the ".old" name.
    const std::string payload = R"({"replaced":"/games/orv/b.dll"})";
    // The payload is 31 bytes, so the line starts with "31 ". The zero padding keeps the checksum
    // eight digits wide even when its value is small.
    updater_test::write(journal.path(), fmt::format("{} {:08x} {}\n", payload.size(), crc32Of(payload), payload));
    EXPECT_EQ(journal.read().replacedFiles,
              (std::vector<Replacement>{{"/games/orv/b.dll", "/games/orv/b.dll.old"}}));

    // Not a regular file: never read.
    fs::remove(journal.path());
    fs::create_directory(journal.path());
    EXPECT_EQ(updater_test::tracedMessage([&] { journal.read(); }),
              "The move journal '" + journal.path() + "' cannot be read.");
}

TEST_F(MoveJournalTest, AHeaderDamagedBeforeTheLastRecordIsAnErrorNotATornEnd)
{
    // Taken for a torn end, such a record would drop itself and every step after it (the commit
    // included) from the undo or the finish.
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    // Each case spoils only the first header. With a length of 31, the inserted digits make
    // 999931, and the lost separator joins the length to the checksum. The offset 9 steps over the
    // first space and the eight digits to the second space.
    const Case cases[] = {
        {"a digit of the length", [](std::string& text) { text[0] = 'x'; }},
        {"a length past the end", [](std::string& text) { text.insert(0, "9999"); }},
        {"the separator after the checksum", [](std::string& text) { text[text.find(' ') + 9] = 'x'; }},
        {"no separator after the length", [](std::string& text) { text.replace(text.find(' '), 1, "0"); }},
    };
    for (const Case& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        // Without this, the appends would go on behind the damaged text of the previous case. On
        // the first pass there is no file, which fs::remove accepts.
        fs::remove(journal.path());
        journal.appendReplaced({"/games/orv/a.dll", "/games/orv/a.dll.old"});
        journal.appendAdded("/games/orv/b.dll");
        journal.appendCommit({});
        std::string text = updater_test::content(journal.path());
        damaged.damage(text);
        updater_test::write(journal.path(), text);
        EXPECT_EQ(updater_test::tracedMessage([&] { journal.read(); })
                      .rfind("The move journal '" + journal.path() + "' is damaged.", 0),
                  0u);
    }
}

} // namespace

namespace {

TEST_F(MoveJournalTest, HostileJournalsReadAsTornOrDamagedNeverAsMore)
{
    // The length is true but the checksum is fixed at zero, so a payload from here has to fail on
    // its checksum.
    const auto record = [](const std::string& payload) {
        return fmt::format("{} {:08x} ", payload.size(), 0u) + payload + "\n";
    };
    // A parser that recurses per level could run out of stack on this payload of 200010 bytes.
    const std::string nested = "{\"added\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        const char* name;
        std::string text;
    };
    // Ten nines exceed 32 bits and twenty exceed 64, so a length read without an overflow check
    // could wrap to a small, believable number.
    const Case cases[] = {
        {"length at its limit", "9999999999 00000000 {}\n"},
        {"length beyond any number", "99999999999999999999 00000000 {}\n"},
        {"deeply nested, checksum wrong", record(nested) + record("{}")},
        {"not UTF-8", std::string("12 00000000 {\"added\":\"\xff\xfe\"}\n")},
        {"no digits", " 00000000 {}\n"},
    };
    for (const Case& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        updater_test::write(journal.path(), hostile.text);
        // Either outcome will do: an empty journal still in its moving phase, or the damage error.
        // An exception of another type escapes the handler and fails the test.
        try {
            const MoveJournalContent content = journal.read();
            EXPECT_TRUE(content.replacedFiles.empty());
            EXPECT_TRUE(content.addedFiles.empty());
            EXPECT_EQ(content.phase, MovePhase::Moving);
        } catch (const holvex::error_handling::TracedError& error) {
            EXPECT_EQ(error.message().rfind("The move journal '" + journal.path() + "' is damaged.", 0), 0u);
        }
    }
}

TEST_F(MoveJournalTest, AJournalKeptOpenRefusesOtherWritersUntilItsGuardEndsAndLosesNoRecord)
{
    const std::string path = journal.path();
    // Shares reading, writing and deleting, so a refusal can only stem from how the journal's own
    // handle was opened. OPEN_EXISTING keeps the probe from creating the file.
    const auto otherWriter = [&] {
        const oslayer::Handle handle =
            oslayer::createFile(path, oslayer::GENERIC_WRITE,
                                oslayer::FILE_SHARE_READ | oslayer::FILE_SHARE_WRITE | oslayer::FILE_SHARE_DELETE,
                                oslayer::OPEN_EXISTING, 0);
        // The error is fetched right after the failed call, before another call can replace it; 0
        // stands for success and equals ERROR_SUCCESS.
        const oslayer::ErrorCode error = handle == oslayer::INVALID_HANDLE_VALUE ? oslayer::getLastError() : 0;
        if (handle != oslayer::INVALID_HANDLE_VALUE) {
            oslayer::closeHandle(handle);
        }
        return error;
    };
    {
        const std::shared_ptr<void> kept = journal.keepOpen();
        // The first record makes the journal; the ones after it go through the handle kept.
        journal.appendAdded("/games/orv/a.dll");
        journal.appendAdded("/games/orv/b.dll");
        EXPECT_EQ(otherWriter(), oslayer::ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(oslayer::deleteFile(path));
        // The refused open and deletion must leave the kept handle usable, which the list of four
        // names read below confirms.
        journal.appendAdded("/games/orv/c.dll");
    }
    EXPECT_EQ(otherWriter(), oslayer::ERROR_SUCCESS);
    journal.appendAdded("/games/orv/d.dll");
    EXPECT_EQ(journal.read().addedFiles,
              (std::vector<std::string>{"/games/orv/a.dll", "/games/orv/b.dll", "/games/orv/c.dll", "/games/orv/d.dll"}));
    // Removing the journal closes a handle still kept.
    const std::shared_ptr<void> keptAgain = journal.keepOpen();
    journal.appendAdded("/games/orv/e.dll");
    // The guard is still in scope here, so the file can go only if remove() closes the handle
    // first; an open one refuses deletion, as shown above.
    EXPECT_TRUE(journal.remove());
    EXPECT_FALSE(fs::exists(path));
}

} // namespace
