// updater/install/UpdateStateFile.h: the update state files, their generations and markers.

#include "updater/install/UpdateStateFile.h"

#include "foundation/windows/FileAttributes.h"
#include "foundation/TracedError.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using holvex::fundamentals::Version;
using holvex::updater_metadata::UpdateState;
using holvex::updater_metadata::UpdateStateFile;
using updater_test::content;
using updater_test::tracedMessage;
using updater_test::write;

// The fixture points one UpdateStateFile at a download folder inside the scratch directory, and
// the tests compare what it returns with the raw files on disk.
class UpdateStateFileTest : public updater_test::UpdaterTest {
protected:
    // Parses the version file anew on each call, so an object fetched before a change still shows
    // the old content.
    Poco::JSON::Object::Ptr versionJson() const
    {
        Poco::JSON::Parser parser;
        return parser.parse(content(scratch / "download" / "version.update.json")).extract<Poco::JSON::Object::Ptr>();
    }

    // Must stay declared before state: members are initialised in declaration order, and state is
    // built from this path.
    std::string folder = path("download");
    UpdateStateFile state{folder};
};

TEST_F(UpdateStateFileTest, CreatedFilesHoldTheVersionGenerationAndStateAndTheFixedLegacyText)
{
    EXPECT_FALSE(state.exists());
    state.createStateFiles(Version("2.8.0"));

    EXPECT_TRUE(state.exists());
    const Poco::JSON::Object::Ptr json = versionJson();
    EXPECT_EQ(json->size(), 3u);
    // "2.8.0" is written out with four parts, the missing last one as 0.
    EXPECT_EQ(json->getValue<std::string>("version"), "2.8.0.0");
    // The type is tested apart from the value, because getValue<int> would also convert a string
    // "7".
    EXPECT_TRUE(json->get("generation").isInteger());
    EXPECT_EQ(json->getValue<int>("generation"), 7);
    EXPECT_EQ(json->getValue<std::string>("state"), "Downloaded");
    EXPECT_EQ(content(scratch / "download" / "version.update"), "2.0.0.0\n");

    const holvex::updater_metadata::PendingVersion pending = state.readVersion();
    EXPECT_EQ(pending.version, Version(2, 8, 0, 0));
    EXPECT_EQ(pending.generation, 7);
    EXPECT_EQ(state.readState(), UpdateState::Downloaded);
    EXPECT_EQ(lines(Poco::Message::PRIO_DEBUG),
              (std::vector<std::string>{"State file directory: " + folder + ".",
                                        "Creating state file with version '2.8.0.0'.",
                                        "Creating a legacy state file with version '2.0.0.0'."}));
}

TEST_F(UpdateStateFileTest, MarkingInProgressWritesTheMarkerAndKeepsTheOtherKeys)
{
    state.createStateFiles(Version("2.8.1.7"));
    state.markInProgress();

    EXPECT_EQ(content(scratch / "download" / "version.update.in-progress"), "0.0.0.0\n");
    const Poco::JSON::Object::Ptr json = versionJson();
    EXPECT_EQ(json->getValue<std::string>("state"), "InProgress");
    EXPECT_EQ(json->getValue<std::string>("version"), "2.8.1.7");
    EXPECT_EQ(json->getValue<int>("generation"), 7);
    EXPECT_EQ(state.readState(), UpdateState::InProgress);

    // Without the version file the marker alone says InProgress.
    state.deleteStateFiles();
    // Neither deleteStateFiles() nor exists() takes the marker into account: it is still on disk
    // while exists() says false.
    EXPECT_FALSE(state.exists());
    EXPECT_EQ(state.readState(), UpdateState::InProgress);
    state.deleteInProgressMarker();
    EXPECT_FALSE(updater_test::fs::exists(scratch / "download" / "version.update.in-progress"));
    // With the version file and the marker both gone there is nothing left to tell the state from,
    // so reading throws.
    EXPECT_EQ(tracedMessage([&] { state.readState(); }), "Reading state from the version file failed.");
    // Deleting what is gone is no error.
    state.deleteStateFiles();
    state.deleteInProgressMarker();
}

TEST_F(UpdateStateFileTest, MarkingInProgressWithoutAVersionFileThrowsAndLeavesTheMarker)
{
    // The marker is written before the version file is looked at, so it stays behind when the call
    // throws.
    EXPECT_EQ(tracedMessage([&] { state.markInProgress(); }), "Tried to set state in non-existent state file.");
    EXPECT_EQ(content(scratch / "download" / "version.update.in-progress"), "0.0.0.0\n");
}

TEST_F(UpdateStateFileTest, TheLegacyFileAloneIsGenerationSix)
{
    // The plain text names no generation, so readVersion() supplies 6 itself.
    write(scratch / "download" / "version.update", "2.7.2.46\n");
    const holvex::updater_metadata::PendingVersion pending = state.readVersion();
    EXPECT_EQ(pending.version, Version(2, 7, 2, 46));
    EXPECT_EQ(pending.generation, 6);
}

TEST_F(UpdateStateFileTest, UnreadableFilesThrowTheirTexts)
{
    // With neither file there, readVersion() has fallen back to the legacy one, and the error
    // names that.
    EXPECT_EQ(tracedMessage([&] { state.readVersion(); }), "Reading legacy version file failed.");

    // JSON cut off in the middle. As the version file now exists, the error is about it and no
    // longer about the legacy file.
    write(scratch / "download" / "version.update.json", "{\"version\": ");
    EXPECT_EQ(tracedMessage([&] { state.readVersion(); }), "Reading version file failed.");
    EXPECT_EQ(tracedMessage([&] { state.readState(); }), "Reading state from the version file failed.");
    EXPECT_EQ(tracedMessage([&] { state.markInProgress(); }), "Reading version file failed.");

    write(scratch / "download" / "version.update.json", R"({"version": "2.8", "state": "Downloaded"})");
    EXPECT_NE(tracedMessage([&] { state.readVersion(); }).find("Failed to locate JSON field 'generation'. Version file"),
              std::string::npos);
    write(scratch / "download" / "version.update.json", R"({"version": "x", "generation": 7})");
    EXPECT_EQ(tracedMessage([&] { state.readVersion(); }),
              "The version 'x' does not conform to the format Major.Minor.[Patch.Build].");

    // State names are case-sensitive: "downloaded" is not "Downloaded". This error is checked
    // through what() as a std::logic_error, unlike the traced ones above.
    write(scratch / "download" / "version.update.json", R"({"version": "2.8", "generation": 7, "state": "downloaded"})");
    try {
        state.readState();
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Unrecognized UpdateState value: downloaded");
    }
}

TEST_F(UpdateStateFileTest, AFailedWriteLeavesTheFileItWasWritingAsItWas)
{
    // A folder in the place of the temporary name makes the write fail.
    const auto blockTemporary = [&](const std::string& file) {
        // The child "x" keeps the folder from being empty, so the name can neither be opened as a
        // file nor cleared by a plain delete.
        updater_test::fs::create_directories(file + ".tmp/x");
    };
    const auto unblock = [&](const std::string& file) { updater_test::fs::remove_all(file + ".tmp"); };
    const std::string legacy = path("download/version.update");
    write(legacy, "old");
    blockTemporary(legacy);
    // The legacy file is written first: when that fails, no version file appears.
    EXPECT_EQ(tracedMessage([&] { state.createStateFiles(Version("2.8")); }), "Writing legacy version file failed.");
    EXPECT_EQ(content(legacy), "old");
    EXPECT_FALSE(updater_test::fs::exists(path("download/version.update.json")));
    unblock(legacy);

    const std::string json = path("download/version.update.json");
    write(json, "{}");
    blockTemporary(json);
    // Here the first step succeeds and the second fails, so the legacy file is already new while
    // the version file keeps its old "{}".
    EXPECT_EQ(tracedMessage([&] { state.createStateFiles(Version("2.8")); }), "Writing version file failed.");
    EXPECT_EQ(content(json), "{}");
    EXPECT_EQ(content(legacy), "2.0.0.0\n");
    unblock(json);

    // The downloaded update's state survives a failed change of it.
    state.createStateFiles(Version("2.8"));
    // Taken before the failing call, so that the comparison covers the whole text and not just the
    // state field.
    const std::string downloaded = content(json);
    blockTemporary(json);
    EXPECT_EQ(tracedMessage([&] { state.markInProgress(); }), "Updating state to 'InProgress' in version file failed.");
    EXPECT_EQ(content(json), downloaded);
    EXPECT_EQ(state.readVersion().version, Version("2.8"));
}

TEST_F(UpdateStateFileTest, AWriteReplacesTheFileWholeAndTheNextRunRemovesAStrayTemporary)
{
    state.createStateFiles(Version("2.8"));
    const std::string json = path("download/version.update.json");
    // What a run killed in the middle of a write leaves: the old file whole, a temporary beside it.
    write(json + ".tmp", "{\"version\": \"2.");
    // The half-written temporary does not disturb reading, which goes by the final name.
    EXPECT_EQ(state.readState(), holvex::updater_metadata::UpdateState::Downloaded);
    state.removeStrayTemporaries();
    EXPECT_FALSE(updater_test::fs::exists(json + ".tmp"));
    state.markInProgress();
    EXPECT_EQ(state.readState(), holvex::updater_metadata::UpdateState::InProgress);
    EXPECT_EQ(state.readVersion().version, Version("2.8"));
    // A completed write leaves no temporary of its own either.
    EXPECT_FALSE(updater_test::fs::exists(json + ".tmp"));
}

TEST_F(UpdateStateFileTest, HostileVersionFilesGiveReadErrors)
{
    // The brackets match, so only the depth of 100000 arrays is at fault. It has to end in an
    // ordinary read error instead of exhausting the stack.
    const std::string nested = "{\"version\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    write(scratch / "download" / "version.update.json", nested);
    EXPECT_EQ(tracedMessage([&] { state.readVersion(); }), "Reading version file failed.");

    // 1e30 is a valid JSON number but far above the largest int, about 2.1e9 at 32 bits, so the
    // conversion fails and not the parsing.
    write(scratch / "download" / "version.update.json", "{\"version\": \"2.8\", \"generation\": 1e30}");
    EXPECT_NE(tracedMessage([&] { state.readVersion(); }).find("The value of the field 'generation' cannot be converted"),
              std::string::npos);

    // The bytes 0xff and 0xfe never occur in valid UTF-8.
    write(scratch / "download" / "version.update.json", "{\"state\": \"\xff\xfe\"}");
    EXPECT_EQ(tracedMessage([&] { state.readState(); }), "Reading state from the version file failed.");
}

TEST_F(UpdateStateFileTest, APipeInPlaceOfTheLegacyFileIsNotRead)
{
    updater_test::fs::create_directories(folder);
    // Opening a pipe for reading normally blocks until a writer comes, and none does here. The
    // assertion matters because a missing file gives the same error text, so the test would pass
    // without any pipe.
    ASSERT_EQ(::mkfifo(path("download/version.update").c_str(), 0600), 0);
    EXPECT_EQ(tracedMessage([&] { state.readVersion(); }), "Reading legacy version file failed.");
}

} // namespace
