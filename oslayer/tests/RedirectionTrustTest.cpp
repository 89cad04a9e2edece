// Redirection trust enforced in this process: each changing file call with a link at the final name,
// in the middle of the path and at its top, and with links swapped in by another thread while the
// calls run; every write, move and deletion stays out of where the links lead. Each test runs with
// folders found by openat2 and level by level.

#include "oslayer/security/AccessLists.h"
#include "oslayer/files/DurableFile.h"
#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileHandles.h"
#include "oslayer/files/Files.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/files/RedirectionTrust.h"
#include "oslayer/files/RedirectionTrustInternal.h"
#include "oslayer/WinError.h"

#include "oslayer/tests/FileFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

namespace fs = std::filesystem;
using namespace oslayer;

/// Everything a tree holds, links not followed: each entry's kind, mode, content or link target,
/// and the values the layer keeps with it.
std::map<std::string, std::string> treeOf(const fs::path& folder)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string text = std::to_string(info.st_mode) + ":";
        if (S_ISREG(info.st_mode)) {
            text += oslayer_tests::content(entry.path());
        } else if (S_ISLNK(info.st_mode)) {
            text += fs::read_symlink(entry.path()).string();
        }
        char names[1024] = {};
        const ssize_t length = ::llistxattr(entry.path().c_str(), names, sizeof names);
        for (ssize_t offset = 0; offset < length; offset += static_cast<ssize_t>(std::strlen(names + offset)) + 1) {
            char value[1024] = {};
            const ssize_t size = ::lgetxattr(entry.path().c_str(), names + offset, value, sizeof value);
            text += std::string(" ") + (names + offset) + "=" + std::string(value, size > 0 ? size : 0);
        }
        tree[entry.path().lexically_relative(folder).string()] = text;
    }
    return tree;
}

void enforce()
{
    ProcessMitigationRedirectionTrustPolicy policy;
    policy.flags = REDIRECTION_TRUST_ENFORCE;
    ASSERT_TRUE(setProcessMitigationPolicy(ProcessMitigationPolicy::ProcessRedirectionTrustPolicy, &policy,
                                           sizeof policy));
}

/// Where a link stands on the way to the names a call is given.
enum class LinkAt { Nowhere, FinalName, Middle, Top };

std::string nameOf(LinkAt level)
{
    switch (level) {
    case LinkAt::Nowhere: return "no link";
    case LinkAt::FinalName: return "a link at the final name";
    case LinkAt::Middle: return "a link in the middle";
    case LinkAt::Top: return "a link at the top";
    }
    return {};
}

/// The names a call works on: in a folder reached as the level says, a file, a folder and two new
/// names; and a file of the caller's own, in a folder without links.
struct Names {
    std::string file;
    std::string folder;
    std::string newFile;
    std::string newFolder;
    std::string own;
    std::string ownDestination;
};

class RedirectionTrustTest : public oslayer_tests::FileFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        internals::walkEachLevel(GetParam());
        enforce();
    }
    void TearDown() override
    {
        internals::liftRedirectionTrust();
        internals::walkEachLevel(false);
    }

    /// Lays the tree out anew: "real" (the caller's own folder, with "own.txt") and "target" (where
    /// the links lead: "victim.txt", an empty "folder"), with the link the level asks for.
    Names layOut(LinkAt level)
    {
        fs::remove_all(at("real"));
        fs::remove_all(at("target"));
        fs::remove_all(top_.file("tree"));
        file("real/own.txt", "own");
        file("target/victim.txt", "victim");
        folder("target/folder");
        std::string through = at("target");
        switch (level) {
        case LinkAt::Nowhere: break;
        case LinkAt::FinalName:
            through = at("real");
            fs::create_symlink(at("target/victim.txt"), at("real/victim.txt"));
            fs::create_directory_symlink(at("target/folder"), at("real/folder"));
            // Links that lead to nothing yet, where a call would make something new.
            fs::create_symlink(at("target/new.txt"), at("real/new.txt"));
            fs::create_directory_symlink(at("target/newfolder"), at("real/newfolder"));
            break;
        case LinkAt::Middle:
            fs::create_directory_symlink(at("target"), at("real/middle"));
            through = at("real/middle");
            break;
        case LinkAt::Top:
            fs::create_directory_symlink(root, top_.file("tree"));
            through = top_.file("tree") + "/target";
            break;
        }
        return {through + "/victim.txt", through + "/folder",  through + "/new.txt",
                through + "/newfolder",  at("real/own.txt"),   at("real/moved.txt")};
    }

    testing_support::TemporaryDirectory top_{"orv-files-top"};
};

/// Opens, writes a line into and closes the file; false with the last error of the open or write.
bool writeThroughHandle(const std::string& path, std::uint32_t access, std::uint32_t disposition)
{
    const Handle file = createFile(path, access, 0, disposition, 0);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::uint32_t written = 0;
    const bool wrote = (access & GENERIC_WRITE) == 0 || writeFile(file, "changed", 7, &written);
    const ErrorCode error = getLastError();
    closeHandle(file);
    setLastError(error);
    return wrote;
}

struct ChangingCall {
    const char* name;
    std::function<bool(const Names&)> call;
    /// What the call answers with a link at the final name: ERROR_SUCCESS where it acts on the link
    /// itself, ERROR_UNTRUSTED_MOUNT_POINT where it would reach through it, or what it answers for
    /// a name that is taken.
    ErrorCode atFinalName;
};

const std::vector<ChangingCall>& changingCalls()
{
    static const std::vector<ChangingCall> calls = {
        {"createFile to write", [](const Names& n) { return writeThroughHandle(n.file, GENERIC_WRITE, OPEN_EXISTING); },
         ERROR_UNTRUSTED_MOUNT_POINT},
        {"createFile of a new file",
         [](const Names& n) { return writeThroughHandle(n.newFile, GENERIC_WRITE, CREATE_ALWAYS); },
         ERROR_UNTRUSTED_MOUNT_POINT},
        {"createFile to delete", [](const Names& n) { return writeThroughHandle(n.file, DELETE, OPEN_EXISTING); },
         ERROR_UNTRUSTED_MOUNT_POINT},
        {"deleteFile", [](const Names& n) { return deleteFile(n.file); }, ERROR_SUCCESS},
        {"removeDirectory", [](const Names& n) { return removeDirectory(n.folder); }, ERROR_SUCCESS},
        {"createDirectory", [](const Names& n) { return createDirectory(n.newFolder); }, ERROR_ALREADY_EXISTS},
        {"moveFileEx from", [](const Names& n) { return moveFileEx(n.file, n.ownDestination, 0); }, ERROR_SUCCESS},
        {"moveFileEx onto",
         [](const Names& n) { return moveFileEx(n.own, n.file, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); },
         ERROR_SUCCESS},
        {"replaceFile", [](const Names& n) { return replaceFile(n.file, n.own, "", 0); },
         ERROR_UNABLE_TO_REMOVE_REPLACED},
        {"createHardLink", [](const Names& n) { return createHardLink(n.newFile, n.own); }, ERROR_ALREADY_EXISTS},
        {"copyFile", [](const Names& n) { return copyFile(n.own, n.newFile, false); }, ERROR_SUCCESS},
        {"setFileAttributes", [](const Names& n) { return setFileAttributes(n.file, FILE_ATTRIBUTE_HIDDEN); },
         ERROR_SUCCESS},
        {"setHostPermissions", [](const Names& n) { return setHostPermissions(n.file, 0600); },
         ERROR_UNTRUSTED_MOUNT_POINT},
        {"setNamedSecurityInfo",
         [](const Names& n) {
             const ErrorCode error = setNamedSecurityInfo(n.file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                          nullptr, nullptr, nullptr);
             return error == ERROR_SUCCESS || failWith(error);
         },
         ERROR_SUCCESS},
        {"flushFolder", [](const Names& n) { return flushFolder(n.folder); }, ERROR_UNTRUSTED_MOUNT_POINT},
        {"writeFileDurably", [](const Names& n) { return writeFileDurably(n.file, "changed"); }, ERROR_SUCCESS},
    };
    return calls;
}

TEST_P(RedirectionTrustTest, EachChangingCallRefusesALinkOnTheWayAndNeverFollowsOneAtTheName)
{
    for (const ChangingCall& changing : changingCalls()) {
        for (const LinkAt level : {LinkAt::Nowhere, LinkAt::FinalName, LinkAt::Middle, LinkAt::Top}) {
            SCOPED_TRACE(std::string(changing.name) + " with " + nameOf(level));
            const Names names = layOut(level);
            const auto target = treeOf(at("target"));
            const auto real = treeOf(at("real"));
            const std::uint64_t refusals = untrustedMountPointRefusals();
            const bool done = changing.call(names);
            const ErrorCode error = done ? ERROR_SUCCESS : getLastError();
            if (level == LinkAt::Nowhere) {
                EXPECT_EQ(error, ERROR_SUCCESS);
                continue;
            }
            const ErrorCode expected = level == LinkAt::FinalName ? changing.atFinalName : ERROR_UNTRUSTED_MOUNT_POINT;
            EXPECT_EQ(error, expected);
            EXPECT_EQ(untrustedMountPointRefusals() - refusals, expected == ERROR_UNTRUSTED_MOUNT_POINT ? 1u : 0u);
            // Nothing where the links lead changed; refused, the call changed nothing at all.
            EXPECT_EQ(treeOf(at("target")), target);
            if (expected == ERROR_UNTRUSTED_MOUNT_POINT) {
                EXPECT_EQ(treeOf(at("real")), real);
            }
        }
    }
}

TEST_P(RedirectionTrustTest, LinksSwappedInWhileCallsRunNeverLeadAWriteOrADeletion)
{
    // "swing" is the caller's folder or a link to the target, as another thread exchanges the two
    // names over and over: each call's own look at the names and its act meet either.
    constexpr int files = 400;
    for (int index = 0; index < files; ++index) {
        file("real/swing/v" + std::to_string(index), "own");
        file("target/v" + std::to_string(index), "victim");
        file("real/mine" + std::to_string(index), "mine");
    }
    fs::create_directory_symlink(at("target"), at("real/spare"));
    const auto target = treeOf(at("target"));

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, at("real/swing").c_str(), AT_FDCWD, at("real/spare").c_str(), RENAME_EXCHANGE);
        }
    });
    std::map<ErrorCode, int> answers;
    const auto tally = [&](bool done) { ++answers[done ? ERROR_SUCCESS : getLastError()]; };
    for (int index = 0; index < files; ++index) {
        const std::string number = std::to_string(index);
        tally(writeThroughHandle(at("real/swing/new" + number), GENERIC_WRITE, CREATE_NEW));
        tally(deleteFile(at("real/swing/v" + number)));
        tally(moveFileEx(at("real/mine" + number), at("real/swing/moved" + number), 0));
        tally(createDirectory(at("real/swing/made" + number)));
        tally(setFileAttributes(at("real/swing/v" + number), FILE_ATTRIBUTE_HIDDEN));
    }
    stop.store(true);
    swapper.join();

    EXPECT_EQ(treeOf(at("target")), target);
    // Both ways happened: calls that acted in the caller's folder, and calls refused.
    EXPECT_GT(answers[ERROR_SUCCESS], 0) << ::testing::PrintToString(answers);
    EXPECT_GT(answers[ERROR_UNTRUSTED_MOUNT_POINT], 0) << ::testing::PrintToString(answers);
    answers.erase(ERROR_SUCCESS);
    answers.erase(ERROR_UNTRUSTED_MOUNT_POINT);
    // A file deleted (or its attribute set) where swing was the caller's folder is missing later.
    answers.erase(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(answers.empty()) << ::testing::PrintToString(answers);
}

TEST_P(RedirectionTrustTest, ReadsThroughALinkAndTheLayersOwnNestedCallsGoOn)
{
    Names names = layOut(LinkAt::Middle);
    // Reading through a link is not what the policy is about.
    const Handle read = createFile(names.file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    EXPECT_NE(read, INVALID_HANDLE_VALUE);
    closeHandle(read);
    EXPECT_EQ(getFileAttributes(names.file), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(copyFile(names.file, at("real/copy.txt"), true)) << getLastError();
    EXPECT_EQ(oslayer_tests::content(at("real/copy.txt")), "victim");

    // A durable write and a replacement with a backup call the layer again with the names they
    // hold, and are not refused for them.
    names = layOut(LinkAt::Nowhere);
    const std::uint64_t refusals = untrustedMountPointRefusals();
    ASSERT_TRUE(setFileAttributes(names.file, FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(writeFileDurably(names.file, "durable")) << getLastError();
    EXPECT_EQ(getFileAttributes(names.file), FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(replaceFile(names.file, names.own, at("target/backup.txt"), 0)) << getLastError();
    EXPECT_EQ(oslayer_tests::content(names.file), "own");
    EXPECT_EQ(oslayer_tests::content(at("target/backup.txt")), "durable");
    EXPECT_EQ(untrustedMountPointRefusals(), refusals);
}

INSTANTIATE_TEST_SUITE_P(FoldersFound, RedirectionTrustTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LevelByLevel" : "InOneCall";
                         });

TEST(RedirectionTrustPolicy, IsEnforcedForTheProcessAndCannotBeLifted)
{
    ProcessMitigationRedirectionTrustPolicy policy;
    ASSERT_TRUE(getProcessMitigationPolicy(getCurrentProcess(), ProcessMitigationPolicy::ProcessRedirectionTrustPolicy,
                                           &policy, sizeof policy));
    EXPECT_EQ(policy.flags, 0u);

    policy.flags = 0x4;
    EXPECT_FALSE(setProcessMitigationPolicy(ProcessMitigationPolicy::ProcessRedirectionTrustPolicy, &policy,
                                            sizeof policy));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(setProcessMitigationPolicy(ProcessMitigationPolicy::ProcessRedirectionTrustPolicy, &policy, 2));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(setProcessMitigationPolicy(static_cast<ProcessMitigationPolicy>(1), &policy, sizeof policy));
    EXPECT_EQ(getLastError(), ERROR_NOT_SUPPORTED);

    enforce();
    ASSERT_TRUE(getProcessMitigationPolicy(getCurrentProcess(), ProcessMitigationPolicy::ProcessRedirectionTrustPolicy,
                                           &policy, sizeof policy));
    EXPECT_EQ(policy.flags, REDIRECTION_TRUST_ENFORCE);
    policy.flags = 0;
    EXPECT_FALSE(setProcessMitigationPolicy(ProcessMitigationPolicy::ProcessRedirectionTrustPolicy, &policy,
                                            sizeof policy));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    internals::liftRedirectionTrust();
}

} // namespace
