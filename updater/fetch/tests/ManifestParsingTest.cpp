// The manifest's parse on its own: what a manifest may and may not hold, the defaults of its optional
// members, the entry named when it fails, and paths that would collide in the component's folder.

#include "updater/fetch/WebConfigClient.h"

#include "foundation/json/Json.h"
#include "environment/ConfigurationProvider.h"
#include "testing/updater/WebConfigClientTestSupport.h"
#include "testing/updater/UpdaterTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using holvex::updater_shared::UpdatableFile;
using holvex::updater_shared::UpdatableSymlink;
using web_config_test::manifestWithFile;

/// parseFilesJson on its own: what a manifest may and may not hold.
class ParseFilesJsonTest : public updater_test::UpdaterTest {
protected:
    ParseFilesJsonTest()
    {
        holvex::configuration::ConfigurationProvider::applyRemoteConfiguration(
            holvex::json::parseObject(R"({"end_points": {"files": "files.test.example"}})"));
    }
    ~ParseFilesJsonTest() override { holvex::configuration::ConfigurationProvider::applyRemoteConfiguration({}); }

    bool parse(const std::string& manifest)
    {
        files.clear();
        symlinks.clear();
        return orv::updater_components::parseFilesJson(manifest, version, files, symlinks, baseUri, forceUpdate);
    }

    std::string version;
    std::vector<std::shared_ptr<UpdatableFile>> files;
    std::vector<std::shared_ptr<UpdatableSymlink>> symlinks;
    std::string baseUri;
    bool forceUpdate = false;
};

std::string linkEntry(const std::string& path, const std::string& target)
{
    return R"({"files":[],"symlinks":[{"path":")" + path + R"(","target":")" + target + R"("}]})";
}

TEST_F(ParseFilesJsonTest, OptionalMembersTakeTheirDefaults)
{
    ASSERT_TRUE(parse(R"({"files":[]})"));
    EXPECT_EQ(version, "");
    EXPECT_EQ(baseUri, "https://files.test.example");
    EXPECT_FALSE(forceUpdate);
    EXPECT_TRUE(files.empty());

    // Scalars convert; values that do not convert count as absent.
    ASSERT_TRUE(parse(R"({"version":5,"forceUpdate":"true","files":[]})"));
    EXPECT_EQ(version, "5");
    EXPECT_TRUE(forceUpdate);
    ASSERT_TRUE(parse(R"({"version":{"a":1},"forceUpdate":[true],"baseURI":null,"files":[]})"));
    EXPECT_EQ(version, "");
    EXPECT_FALSE(forceUpdate);
    EXPECT_EQ(baseUri, "https://files.test.example");

    ASSERT_TRUE(parse(R"({"files":[{"resource":"r","hash":"h","path":"a/b.dll","size":"18446744073709551615",)"
                      R"("sha256":true}]})"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->size, 18446744073709551615u);
    EXPECT_EQ(files[0]->sha256, "true");
}

TEST_F(ParseFilesJsonTest, AMemberGivenTwiceCountsWithItsLastValueAndOthersMayHoldAnything)
{
    const std::string entry = R"({"resource":"r","hash":"h","path":"a/x.dll","size":1,"sha256":"s"})";
    const struct {
        const char* what;
        std::string manifest;
        bool parses;
        std::vector<std::string> paths;
        std::string version;
    } cases[] = {
        {"the files given twice", R"({"files":[1],"files":[)" + entry + "]}", true, {"a/x.dll"}, ""},
        {"the files given twice, last not a list", R"({"files":[)" + entry + R"(],"files":{}})", false, {}, ""},
        {"a path given twice", R"({"files":[{"path":"../x","resource":"r","hash":"h","path":"b/y.dll","size":1,)"
                               R"("sha256":"s"}]})",
         true, {"b/y.dll"}, ""},
        {"members it does not read, holding what it reads",
         R"({"other":{"files":[{"path":"../x"}],"version":"9"},"files":[{"extra":[{"path":"../y"},)"
         R"({"files":{"path":"/z"}}],"resource":"r","hash":"h","path":"a/x.dll","size":1,"sha256":"s"}],)"
         R"("version":"2.0.0.0"})",
         true, {"a/x.dll"}, "2.0.0.0"},
        {"a version given twice, last not a scalar", R"({"version":"1","version":{"a":1},"files":[]})", true, {}, ""},
        {"links given twice, last not a list", R"({"files":[],"symlinks":[],"symlinks":7})", false, {}, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        ASSERT_EQ(parse(testCase.manifest), testCase.parses);
        if (!testCase.parses) {
            continue;
        }
        std::vector<std::string> paths;
        for (const auto& file : files) {
            paths.push_back(file->path);
        }
        EXPECT_EQ(paths, testCase.paths);
        EXPECT_EQ(version, testCase.version);
    }
}

TEST_F(ParseFilesJsonTest, HostileOrMalformedManifestsFail)
{
    const std::string deep = R"({"files":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
    const std::string manyFiles = [] {
        std::string text = R"({"files":[)";
        for (int index = 0; index < 20000; ++index) {
            text += R"({"resource":"r","hash":"h","path":"f)" + std::to_string(index) +
                    R"(","size":1,"sha256":"s"},)";
        }
        return text + R"({"resource":"r","hash":"h","path":"../escape","size":1,"sha256":"s"}]})";
    }();
    const std::vector<std::string> failing = {
        "",
        "not json",
        R"([])",
        R"({"files":{}})",
        R"({"version":"1"})",
        R"({"files":[1]})",
        R"({"files":[{"resource":"r","hash":"h","path":7,"size":1,"sha256":"s"}]})",
        R"({"files":[{"resource":5,"hash":"h","path":"p","size":1,"sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":1}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":1,"sha256":null}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":1,"sha256":{}}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":-1,"sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":"12abc","sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":"","sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":"-1","sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":"18446744073709551616","sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":1e30,"sha256":"s"}]})",
        // 2^64 written as a fraction: one past the largest size, which a bare conversion wraps to 0.
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":1.8446744073709552e19,"sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":18446744073709551616.0,"sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","size":true,"sha256":"s"}]})",
        R"({"files":[{"resource":"r","hash":"h","path":"p","sha256":"s"}]})",
        // Paths that leave the component's folder or name the folder itself.
        manifestWithFile("../../x"),
        manifestWithFile("a/../../x"),
        manifestWithFile("/etc/passwd"),
        manifestWithFile("C:/Windows/x.dll"),
        manifestWithFile(R"(a\\..\\..\\x)"),
        manifestWithFile(R"(\\\\server\\share\\x)"),
        manifestWithFile(""),
        manifestWithFile("."),
        manifestWithFile("./"),
        linkEntry("../link", "x"),
        linkEntry("/link", "x"),
        linkEntry("lib/link", "../../x"),
        linkEntry("lib/link", "/etc/passwd"),
        linkEntry("lib/link", "C:/x"),
        linkEntry("lib/link", ""),
        R"({"files":[],"symlinks":{}})",
        R"({"files":[],"symlinks":[{"path":"p"}]})",
        // Base URIs that are no https URL.
        R"({"baseURI":"http://cdn.test.example/launcher","files":[]})",
        R"({"baseURI":"ftp://cdn.test.example/launcher","files":[]})",
        R"({"baseURI":"file:///etc","files":[]})",
        R"({"baseURI":"cdn.test.example","files":[]})",
        R"({"baseURI":"","files":[]})",
        R"({"baseURI":"https://","files":[]})",
        deep,
        std::string(100000, '[') + std::string(100000, ']'),
        manyFiles,
    };
    for (const std::string& manifest : failing) {
        EXPECT_FALSE(parse(manifest)) << manifest.substr(0, 200);
    }
    EXPECT_EQ(files.size(), 20000u) << "entries before the failure stay";
}

TEST_F(ParseFilesJsonTest, FailureNamesTheLastEntryParsed)
{
    const std::string manifest =
        R"({"files":[{"resource":"r","hash":"h","path":"first.dll","size":1,"sha256":"s"}],)"
        R"("symlinks":[{"path":"lib/link","target":"../first.dll"},{"path":"lib/bad","target":"../../etc"}]})";
    EXPECT_FALSE(parse(manifest));
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(symlinks.size(), 1u);
    EXPECT_EQ(lines(Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{
                  "Refusing the manifest: the link target '../../etc' leaves the component's folder.",
                  "Error encountered while parsing files JSON; last successfully parsed entry: \"lib/link\".",
                  "JSON string for which parsing failed: \"" + manifest + "\""}));

    // A huge manifest is cut short in the log line.
    capture.clear();
    const std::string huge = R"({"files":")" + std::string(1 << 20, 'x') + "\"}";
    EXPECT_FALSE(parse(huge));
    const std::vector<std::string> errors = lines(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_LT(errors[1].size(), 5000u);
    EXPECT_NE(errors[1].find("[cut: " + std::to_string(huge.size()) + " bytes in all]"), std::string::npos);
}

TEST_F(ParseFilesJsonTest, PathsThatTheUpdatersOwnNamesWouldCollideWithAreRefused)
{
    const auto entry = [](const std::string& path) {
        return R"({"resource":"r","hash":"h","path":")" + path + R"(","size":1,"sha256":"s"})";
    };
    struct Case {
        std::vector<std::string> paths;
        bool accepted;
    };
    const Case cases[] = {
        {{"ORVlauncher.exe", "ORVlauncher.exe.old"}, false},
        {{"data/pack.bin.OLD", "Data\\Pack.bin"}, false},
        {{"data/pack.bin", "data/./pack.bin.part"}, false},
        {{"desktop-orv-launcher.move-journal"}, false},
        {{"ORVlauncher.exe.old"}, true},
        {{"data/pack.bin", "data/pack.bin.older", "other/pack.bin.old"}, true},
        {{"logs/desktop-orv-launcher.move-journal"}, true},
        // One file, spelt two ways: Windows finds the same file for both.
        {{"Data/Pack.bin", "data/pack.BIN"}, false},
        {{"data/pack.bin", "./data//pack.bin"}, true},
        // Names Windows gives devices, or cannot give a file at all.
        {{"CON"}, false},
        {{"data/nul"}, false},
        {{"aux.txt"}, false},
        {{"COM1/readme.txt"}, false},
        {{"lpt9.log"}, false},
        {{"conout$"}, false},
        {{"name."}, false},
        {{"folder /file.txt"}, false},
        {{"what?.txt"}, false},
        {{"CONSOLE.exe", "com10.dat", "data/aux_/file", "nul-device.txt"}, true},
    };
    for (const Case& c : cases) {
        std::string manifest = R"({"files":[)";
        for (const std::string& path : c.paths) {
            manifest += (manifest.back() == '[' ? "" : ",") + entry(path);
        }
        manifest += "]}";
        SCOPED_TRACE(manifest);
        files.clear();
        EXPECT_EQ(parse(manifest), c.accepted);
    }
    const auto errors = lines(Poco::Message::PRIO_ERROR);
    EXPECT_THAT(errors, ::testing::Contains(::testing::StartsWith("Refusing the manifest: 'orvlauncher.exe.old' is what")));
    EXPECT_THAT(errors, ::testing::Contains("Refusing the manifest: 'Data/Pack.bin' and 'data/pack.BIN' name the same "
                                            "file."));
    EXPECT_THAT(errors, ::testing::Contains("Refusing the manifest: the file path 'data/nul' holds the name 'nul', "
                                            "which Windows cannot give a file."));
}

} // namespace
