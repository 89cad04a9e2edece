// updater/shared/FileHashing.h: file digests, their verification and aborts.

#include "updater/shared/FileHashing.h"

#include "foundation/files/Path.h"
#include "foundation/TracedError.h"
#include "testing/PipeSwapper.h"
#include "testing/ToolRunner.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <stdexcept>

#include <sys/stat.h>

namespace {

using holvex::fundamentals::AbortSignal;
using holvex::fundamentals::HashingFunction;
using holvex::fundamentals::hashFileMd5;
using holvex::fundamentals::hashFileSha256;
using holvex::fundamentals::verifyFile;
using updater_test::tracedMessage;
using updater_test::write;

/// The digest a command-line tool prints first on its output.
std::string toolDigest(const std::string& tool, const std::string& file)
{
    // The system tools print the digest, a space and then the file name, so the text up to the
    // first space is the digest. If there is no space, find gives npos and the whole output is
    // returned, which then fails the caller's comparison.
    const testing_support::ToolResult result = testing_support::runProgram("/usr/bin/" + tool, {file});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out.substr(0, result.out.find(' '));
}

class FileHashingTest : public updater_test::UpdaterTest {
protected:
    // No test raises this signal, so a hash given it runs to its end. Tests that need a raised one
    // make their own.
    AbortSignal running;
};

TEST_F(FileHashingTest, DigestsEqualThoseOfTheSystemTools)
{
    // The odd 123 bytes make the length 5243003, which no even block size divides, so a file read
    // in such blocks ends with a partial one.
    std::string random(5 * 1024 * 1024 + 123, '\0');
    // The seed differs on every run, so there is no fixed digest to compare with; the system tools
    // supply the expected value.
    std::mt19937_64 generator(std::random_device{}());
    for (char& byte : random) {
        byte = static_cast<char>(generator());
    }
    write(scratch / "random.bin", random);
    write(scratch / "empty.bin", "");

    for (const std::string name : {"random.bin", "empty.bin"}) {
        const std::string file = path(name);
        const std::string md5 = hashFileMd5(file, running);
        const std::string sha256 = hashFileSha256(file, running);
        EXPECT_EQ(md5, toolDigest("md5sum", file)) << name;
        EXPECT_EQ(sha256, toolDigest("sha256sum", file)) << name;
        // Hex takes two digits per byte: 16 bytes of MD5 give 32 characters and 32 bytes of
        // SHA-256 give 64.
        EXPECT_EQ(md5.size(), 32u);
        EXPECT_EQ(sha256.size(), 64u);
        EXPECT_TRUE(verifyFile(file, md5, running, HashingFunction::Md5));
        EXPECT_TRUE(verifyFile(file, sha256, running, HashingFunction::Sha256));
    }
    // An empty file still has a full digest. That keeps it apart from an aborted hash, which
    // returns an empty string.
    EXPECT_EQ(hashFileMd5(path("empty.bin"), running), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FileHashingTest, VerificationComparesExactlyAndNeverTrustsAnEmptyDigest)
{
    write(scratch / "file.txt", "abc");
    const std::string file = path("file.txt");
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_TRUE(verifyFile(file, md5, running, HashingFunction::Md5));

    capture.clear();
    std::string upper = md5;
    for (char& character : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF. Digits stay as they are, so only the case of the letters differs from
        // the real digest.
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    EXPECT_FALSE(verifyFile(file, upper, running, HashingFunction::Md5));
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"Hash verification failed; is " + md5 + ", should be " + upper});

    capture.clear();
    // A hashing function outside the two used here computes nothing: the log shows an empty digest
    // after "is", and verification fails instead of throwing.
    EXPECT_FALSE(verifyFile(file, md5, running, static_cast<HashingFunction>(2)));
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"Hash verification failed; is , should be " + md5});

    EXPECT_FALSE(verifyFile(file, "", running, HashingFunction::Sha256));
    // An empty expected digest is turned down even for a missing file, where a non-empty one leads
    // to an exception. The result must therefore not depend on opening the file.
    EXPECT_FALSE(verifyFile(path("missing"), "", running, HashingFunction::Md5));

    // The caller's abort signal does not cut a verification short.
    AbortSignal aborted;
    aborted.abort(holvex::fundamentals::AbortReason::ClientShutdown);
    // The signal is already raised, yet the result is true. Had it been obeyed, the digest would
    // be empty and the comparison would fail.
    EXPECT_TRUE(verifyFile(file, md5, aborted, HashingFunction::Md5));
}

TEST_F(FileHashingTest, ARaisedAbortSignalGivesTheEmptyDigest)
{
    write(scratch / "file.txt", std::string(100000, 'x'));
    AbortSignal aborted;
    aborted.abort(holvex::fundamentals::AbortReason::UserRequestedSuspend);
    // An abort is reported by the return value, not by an exception, so callers have to tell an
    // empty result from a digest.
    EXPECT_EQ(hashFileMd5(path("file.txt"), aborted), "");
    EXPECT_EQ(hashFileSha256(path("file.txt"), aborted), "");
}

TEST_F(FileHashingTest, WhatCannotBeHashedThrowsItsText)
{
    updater_test::fs::create_directories(scratch / "folder");
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

    const std::string missing = path("missing");
    // The two functions fail at different steps: MD5 asks for the file size first and reports
    // that, while SHA-256 reports the failed open. Their texts for one path therefore differ.
    EXPECT_EQ(tracedMessage([&] { hashFileMd5(missing, running); }),
              "Failed getting the file size of '" + missing + "'.");
    EXPECT_EQ(tracedMessage([&] { hashFileMd5(path("folder"), running); }),
              "The path, " + path("folder") + ", is a directory while expecting a file to hash.");
    // A pipe would block the open until a writer comes: it is refused at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tracedMessage([&] { hashFileMd5(path("pipe"), running); }),
              "Failed to open the file, " + path("pipe") + ", while attempting to hash it.");
    EXPECT_EQ(tracedMessage([&] { hashFileSha256(path("pipe"), running); }),
              "Failed to open file '" + path("pipe") + "'. Not a regular file, Qt FileError Code: 5.");
    // So is a link to a device that never ends.
    updater_test::fs::create_symlink("/dev/zero", scratch / "zero");
    EXPECT_EQ(tracedMessage([&] { hashFileSha256(path("zero"), running); }),
              "Failed to open file '" + path("zero") + "'. Not a regular file, Qt FileError Code: 5.");
    EXPECT_EQ(tracedMessage([&] { hashFileMd5(path("zero"), running); }),
              "Failed to open the file, " + path("zero") + ", while attempting to hash it.");
    // The limit spans the pipe and device cases above. It catches slow refusals; a call that
    // blocked for good would never reach this line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(tracedMessage([&] { hashFileSha256(missing, running); }),
              "Failed to open file '" + missing + "'. No such file, Qt FileError Code: 5.");
    EXPECT_EQ(tracedMessage([&] { hashFileSha256(path("folder"), running); }),
              "Failed to open file '" + path("folder") + "'. Not a regular file, Qt FileError Code: 5.");
    // Verification passes the hashing error on instead of returning false. The expected digest is
    // non-empty on purpose, since an empty one would return false for a missing file.
    EXPECT_EQ(tracedMessage([&] { verifyFile(missing, "00", running, HashingFunction::Sha256); }),
              "Failed to open file '" + missing + "'. No such file, Qt FileError Code: 5.");
}

TEST_F(FileHashingTest, ALinkAtThePathIsHashedThroughOrRefusedAsAsked)
{
    using holvex::fundamentals::LinkAtPath;
    write(scratch / "target.bin", "the bytes behind the link");
    std::filesystem::create_symlink(scratch / "target.bin", scratch / "link.bin");
    std::filesystem::create_directories(scratch / "real");
    // The same bytes as in target.bin, so one digest serves as the expected value for both files.
    write(scratch / "real/file.bin", "the bytes behind the link");
    std::filesystem::create_directory_symlink(scratch / "real", scratch / "folder-link");
    const std::string sha256 = hashFileSha256(path("target.bin"), running);
    // Both functions have the same signature, so one loop covers them. Default arguments are not
    // available through a function pointer, which is why the link mode is spelled out in these
    // calls.
    for (const auto hash : {&hashFileMd5, &hashFileSha256}) {
        const std::string digest = hash(path("target.bin"), running, LinkAtPath::Followed);
        EXPECT_EQ(hash(path("link.bin"), running, LinkAtPath::Followed), digest);
        EXPECT_THROW(hash(path("link.bin"), running, LinkAtPath::Refused), holvex::error_handling::TracedError);
        // Only the name itself counts: a link among the folders above it is followed.
        EXPECT_EQ(hash(path("folder-link/file.bin"), running, LinkAtPath::Refused), digest);
    }
    // With no mode given, verification follows the link and hashes the target. Refusing the link
    // has to be asked for, and then throws rather than returning false.
    EXPECT_TRUE(verifyFile(path("link.bin"), sha256, running, HashingFunction::Sha256));
    EXPECT_THROW(verifyFile(path("link.bin"), sha256, running, HashingFunction::Sha256, LinkAtPath::Refused),
                 holvex::error_handling::TracedError);
}

TEST_F(FileHashingTest, AFileSwappedForAPipeAgainAndAgainNeverHoldsUpAHash)
{
    const std::string content = "the bytes of an installed file";
    testing_support::PipeSwapper swapper(scratch / "installed.bin", content);
    // The hashing runs on its own thread, so that the test thread can notice when a hash stops
    // coming back.
    auto hashes = std::async(std::launch::async, [this, &swapper] {
        int whole = 0;
        // The swapper decides when enough has been read, from the attempts made and the digests
        // obtained so far.
        for (int attempt = 0; swapper.keepReading(attempt, whole); ++attempt) {
            for (const auto hash : {&hashFileMd5, &hashFileSha256}) {
                try {
                    // Only a non-empty digest counts as a whole read. The path may be a file or a
                    // pipe at any moment, so a single attempt may end either way.
                    whole += hash(path("installed.bin"), running, holvex::fundamentals::LinkAtPath::Followed).empty() ? 0 : 1;
                } catch (const holvex::error_handling::TracedError&) {
                    // Refused at the pipe: what counts is that it ended.
                }
            }
        }
        return whole;
    });
    EXPECT_TRUE(swapper.endsWithin(hashes, std::chrono::seconds(20))) << "a hash blocked on the pipe";
    // The next two checks keep the test from passing idly: pipes must really have appeared at the
    // path, and at least one hash must have met the file and finished.
    EXPECT_GE(swapper.pipes(), 20);
    EXPECT_GT(hashes.get(), 0);
}

TEST_F(FileHashingTest, DirectoryPathsAreCreatedOnceAndAFileInTheWayIsAnError)
{
    const std::string nested = path("a/b/c");
    // The missing parents "a" and "a/b" are created along with the last folder, in one call.
    holvex::file_system::createDirectoryPaths(nested);
    EXPECT_TRUE(updater_test::fs::is_directory(nested));
    // Calling it again for an existing folder is no error and only logs a different line, so
    // callers need not test for the folder first.
    holvex::file_system::createDirectoryPaths(nested);
    EXPECT_EQ(lines(Poco::Message::PRIO_INFORMATION),
              (std::vector<std::string>{"Creating directory paths: '" + nested + "'.",
                                        "Directory paths: '" + nested + "' already exists."}));

    write(scratch / "file", "x");
    EXPECT_EQ(tracedMessage([&] { holvex::file_system::createDirectoryPaths(path("file")); }),
              "Failed performing an operation upon the directory '" + path("file") +
                  "'.\nSpecific Reason: The 'directory' already exists as a file.");
    // Here the file stands in for a parent folder. The reason differs from the case above, where
    // the path itself is the file.
    EXPECT_EQ(tracedMessage([&] { holvex::file_system::createDirectoryPaths(path("file/below")); }),
              "Failed performing an operation upon the directory '" + path("file/below") +
                  "'.\nSpecific Reason: Could not create directory.");

    try {
        holvex::file_system::CreateSymlink(path("link"), nested);
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Not implemented, holvex::file_system::CreateSymlink");
    }
    EXPECT_FALSE(updater_test::fs::exists(path("link")));
}

} // namespace
