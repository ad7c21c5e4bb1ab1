// The library's flat interface on the board's real places, inside the
// sandbox of sandbox.h; the download server is nginx on loopback.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace tr_test;

namespace {

class UpdaterLibTest : public ServerTest {
protected:
    // Library calls through the probe program; its own failures (and
    // sanitizer reports) show as a non-zero exit.
    std::string runProbe(const std::vector<std::string>& ops, const std::vector<std::string>& env = {})
    {
        const std::string out = box.run(ops, env, TR_UPDATER_PROBE);
        EXPECT_TRUE(has(out, "probe exit=0")) << out;
        return out;
    }

    // The board as it was before the install.
    void seedInstalledTree()
    {
        writeFile(box.seedInstall("www/index.html"), "old page");
        writeFile(box.seedInstall("lib/old.so"), "stale library");
        fs::create_directories(box.seedInstall("share/empty"));
    }
    const std::vector<std::string> kSeededTree{"./bin",         "./lib", "./lib/old.so",    "./share",
                                               "./share/empty", "./www", "./www/index.html"};
};

TEST_F(UpdaterLibTest, DownloadByBuildNumberThenInstallReplacesTheRunningUpdater)
{
    seedInstalledTree();
    const std::string out = runProbe(
        {"server=" + server->url(), "init", "list-nb", "dl-nb=48", "valid=" + kNB, "install=" + kNB});
    EXPECT_TRUE(has(out, "list-nb rc=0")) << out;
    EXPECT_NE(out.find("list-nb rc=0\n  " + kNBOld + "\n  " + kNB + "\n"), std::string::npos) << out;
    EXPECT_TRUE(has(out, "dl-nb rc=0")) << out;
    EXPECT_TRUE(has(out, "downloadDone " + kNB + " 1")) << out;
    // The last progress report carries the whole size.
    const std::string size = std::to_string(fs::file_size(nbPath() + kNB));
    EXPECT_TRUE(has(out, "progress " + kNB + " " + size + "/" + size)) << out;
    EXPECT_TRUE(has(out, "valid " + kNB + " 1")) << out;
    EXPECT_TRUE(has(out, "unzip 1/8 boot.bin") || out.find("unzip 1/") != std::string::npos) << out;
    EXPECT_TRUE(has(out, "installDone " + kNB + " 1")) << out;
    EXPECT_TRUE(has(out, "install rc=0")) << out;
    EXPECT_TRUE(has(out, "probe exit=0")) << out;

    // New files in, stale file and empty folder gone, the updater swapped whole.
    EXPECT_EQ(section(out, "install"),
              (std::vector<std::string>{"./bin", "./boot.bin", "./lib", "./lib/new.so", "./md5.txt",
                                        "./u-boot.scr", "./uImage", "./www", "./www/index.html"}))
        << out;
    EXPECT_EQ(value(out, "now"), md5Hex(kNewUpdater));
    const std::string old = value(out, "old");
    for (const auto& sample : box.samples())
        EXPECT_TRUE(sample == old || sample == md5Hex(kNewUpdater)) << "half-written: " << sample;
    EXPECT_EQ(section(out, "downloads"), (std::vector<std::string>{"./" + kNB}));
    EXPECT_EQ(section(out, "tmp"), (std::vector<std::string>{kNB}));
    EXPECT_EQ(box.record(), "mount -o rw,remount /opt/trelvik\nsystemctl daemon-reload\n");
}

TEST_F(UpdaterLibTest, InstallWithServiceStopStopsBothServices)
{
    makeEcosystem(box.seedDownload(kNB), {{"www/x", "x"}});
    const std::string out = runProbe({"install-stop=" + kNB}, {"PLANT_LINK=" + kNB});
    EXPECT_TRUE(has(out, "install-stop rc=0")) << out;
    // The planted link was replaced by a real directory; its target is untouched.
    EXPECT_EQ(section(out, "tmp"), (std::vector<std::string>{kNB, "victim"})) << out;
    EXPECT_EQ(section(out, "victim"), (std::vector<std::string>{"keep"})) << out;
    EXPECT_TRUE(has(out, "./www/x")) << out;
    EXPECT_EQ(box.record(), "mount -o rw,remount /opt/trelvik\nsystemctl daemon-reload\n"
                            "systemctl stop trelvik_e3_controller.service\n"
                            "systemctl stop trelvik_nginx.service\n");
}

TEST_F(UpdaterLibTest, RemountFailureReturns10AndCopiesNothing)
{
    seedInstalledTree();
    makeEcosystem(box.seedDownload(kNB), {{"bin/updater", kNewUpdater}, {"www/index.html", "new"}});
    const std::string out = runProbe({"install=" + kNB}, {"MOUNT_RC=1"});
    EXPECT_TRUE(has(out, "install rc=10")) << out;
    EXPECT_TRUE(has(out, "Error re-mount 1")) << out;
    EXPECT_EQ(out.find("installDone"), std::string::npos);
    EXPECT_EQ(section(out, "install"), kSeededTree);
    EXPECT_EQ(value(out, "now"), value(out, "old"));
}

TEST_F(UpdaterLibTest, BadArchivesFailBeforeTouchingTheInstallTree)
{
    seedInstalledTree();
    // Digests right, but one entry climbs out of the staging directory.
    const std::string boot = "boot", script = "script", image = "image";
    const std::string sums =
        md5Hex(boot) + "  boot.bin\n" + md5Hex(script) + "  u-boot.scr\n" + md5Hex(image) + "  uImage\n";
    const std::string hostile = "ecosystem-2.07-60-abcdef012.zip";
    makePyZipEntries(box.seedDownload(hostile), {{"md5.txt", sums},
                                                 {"boot.bin", boot},
                                                 {"u-boot.scr", script},
                                                 {"uImage", image},
                                                 {"../../opt/trelvik/pwned", "x"}});
    const std::string absolute = "ecosystem-2.07-61-abcdef012.zip";
    makePyZipEntries(box.seedDownload(absolute), {{"md5.txt", sums},
                                                  {"boot.bin", boot},
                                                  {"u-boot.scr", script},
                                                  {"uImage", image},
                                                  {"/opt/trelvik/pwned", "x"}});
    const std::string wrongSum = "ecosystem-2.07-62-abcdef012.zip";
    makePyZipEntries(
        box.seedDownload(wrongSum),
        {{"md5.txt", sums}, {"boot.bin", boot}, {"u-boot.scr", script}, {"uImage", "other image"}});
    const std::string noMd5 = "ecosystem-2.07-63-abcdef012.zip";
    makePyZipEntries(box.seedDownload(noMd5),
                     {{"boot.bin", boot}, {"u-boot.scr", script}, {"uImage", image}});
    const std::string truncated = "ecosystem-2.07-64-abcdef012.zip";
    std::string noise(200000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    makeEcosystem(box.seedDownload(truncated), {{"www/big", noise}});
    fs::resize_file(box.seedDownload(truncated), fs::file_size(box.seedDownload(truncated)) / 2);

    const std::string out =
        runProbe({"install=" + hostile, "install=" + absolute, "install=" + wrongSum, "install=" + noMd5,
                  "install=" + truncated, "install=missing-2.07-1-abcdef012.zip",
                  "install=../downloads/" + hostile, "valid=" + hostile});
    const std::vector<std::string> expected{"install rc=8", "install rc=8", "install rc=6", "install rc=6",
                                            "install rc=6", "install rc=6", "install rc=6"};
    std::vector<std::string> results;
    for (const auto& line : lines(out))
        if (line.rfind("install rc=", 0) == 0)
            results.push_back(line);
    EXPECT_EQ(results, expected) << out;
    EXPECT_TRUE(has(out, "valid " + hostile + " 1")) << out;
    EXPECT_EQ(section(out, "install"), kSeededTree) << out;
    EXPECT_TRUE(section(out, "tmp").empty()) << out;
    EXPECT_EQ(box.record(), "") << "nothing may be remounted for a refused archive";
}

TEST_F(UpdaterLibTest, DownloadErrorsAndTheIndex)
{
    writeFile(box.seedDownload("notes.txt"), "n");
    writeFile(box.seedDownload("ecosystem-2.07-x-abcdef012.zip"), "odd");
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(unusedPort());
    const std::string out =
        runProbe({"server=" + server->url(), "init", "dl-nb=999", "dl-nb-sync=47",
                  "dl=" + server->url() + "/downloads/none.zip", "list-prod=" + kUser + ":wrong",
                  "dl-prod=50:" + kUser + ":" + kPassword, "index", "server=" + unreachable, "dl-nb=48",
                  "list-release"});
    EXPECT_NE(out.find("dl-nb rc=5\n"), std::string::npos) << out;
    EXPECT_TRUE(has(out, "dl-nb-sync rc=0")) << out;
    EXPECT_TRUE(has(out, "downloadDone none.zip 0")) << out;
    EXPECT_TRUE(has(out, "Authorization failed (HTTP 401)")) << out;
    EXPECT_TRUE(has(out, "list-prod rc=9")) << out;
    EXPECT_TRUE(has(out, "dl-prod rc=0")) << out;
    EXPECT_TRUE(has(out, "downloadDone " + kProd + " 1")) << out;
    EXPECT_NE(out.find("dl-nb rc=9\n"), std::string::npos) << out;
    EXPECT_TRUE(has(out, "list-release rc=9")) << out;
    EXPECT_EQ(out.find(kPassword), std::string::npos) << "credentials never printed";
    EXPECT_EQ(out.find(":wrong"), std::string::npos);
    // The index: only well-formed archive names; one past the end is refused.
    EXPECT_NE(out.find("index rc=0\n  " + kNBOld + "\n  " + kProd + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  [2] 2  0 \n"), std::string::npos) << out;
    EXPECT_EQ(section(out, "downloads"),
              (std::vector<std::string>{"./" + kNBOld, "./" + kProd, "./ecosystem-2.07-x-abcdef012.zip",
                                        "./notes.txt"}));
}

TEST_F(UpdaterLibTest, StaleSweepKeepsTheCredentialsFileAndTheRunningUpdater)
{
    seedInstalledTree();
    writeFile(box.seedInstall("prod_cred.txt"), kUser + "\n" + kPassword + "\n");
    // Neither the credentials file nor bin/updater comes with this archive.
    makeEcosystem(box.seedDownload(kNB), {{"www/index.html", "new"}});
    const std::string out = runProbe({"install=" + kNB});
    EXPECT_TRUE(has(out, "install rc=0")) << out;
    EXPECT_EQ(section(out, "install"),
              (std::vector<std::string>{"./bin", "./boot.bin", "./md5.txt", "./prod_cred.txt", "./u-boot.scr",
                                        "./uImage", "./www", "./www/index.html"}))
        << out;
    EXPECT_EQ(value(out, "now"), value(out, "old")) << out;
    EXPECT_FALSE(value(out, "now").empty());
}

// Two installs in one process, as the WebSocket mode runs them: the second
// copies and sweeps by its own plan alone.
TEST_F(UpdaterLibTest, EachInstallOfAProcessPlansAfresh)
{
    const std::string first = "ecosystem-2.07-70-abcdef012.zip";
    const std::string second = "ecosystem-2.07-71-abcdef012.zip";
    makeEcosystem(box.seedDownload(first), {{"www/a", "a"}});
    makeEcosystem(box.seedDownload(second), {{"lib/b", "b"}, {"lib/sub/c", "c"}});
    const std::string out = runProbe({"install=" + first, "install=" + second});
    const size_t split = out.find("install rc=0\n");
    ASSERT_NE(split, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(split + 1), "install rc=0")) << out;

    // lib and lib/sub, then the four boot files and lib/b and lib/sub/c.
    std::vector<std::string> reports;
    for (const auto& line : lines(out.substr(split)))
        if (line.rfind("install ", 0) == 0 && line.find('/') != std::string::npos)
            reports.push_back(line.substr(0, line.find(' ', 8)));
    const std::vector<std::string> expected{"install 1/8", "install 2/8", "install 3/8", "install 4/8",
                                            "install 5/8", "install 6/8", "install 7/8", "install 8/8"};
    EXPECT_EQ(reports, expected) << out;
    EXPECT_EQ(section(out, "install"),
              (std::vector<std::string>{"./bin", "./boot.bin", "./lib", "./lib/b", "./lib/sub", "./lib/sub/c",
                                        "./md5.txt", "./u-boot.scr", "./uImage"}))
        << out;
}

TEST_F(UpdaterLibTest, PlanThatCannotTakeEveryFileIsRefusedBeforeTheRemount)
{
    seedInstalledTree();
    // 1011 bytes: under the staging directory "/tmp/e.zip" the path fits in
    // 1023, under "/opt/trelvik" it does not.
    const std::string part(250, 'n');
    const std::string name = "www/" + part + "/" + part + "/" + part + "/" + std::string(254, 'f');
    ASSERT_EQ(name.size(), 1011u);
    makeBootableArchive(box.seedDownload("e.zip"), {{name, "deep"}, {"www/index.html", "new"}});
    const std::string out = runProbe({"install=e.zip"});
    EXPECT_TRUE(has(out, "install rc=8")) << out;
    EXPECT_EQ(section(out, "install"), kSeededTree) << out;
    EXPECT_TRUE(section(out, "tmp").empty()) << out;
    EXPECT_EQ(box.record(), "") << "nothing may be remounted for a refused archive";
}

} // namespace
