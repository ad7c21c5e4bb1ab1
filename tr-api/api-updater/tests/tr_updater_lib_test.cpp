// The library's flat interface on the board's real places: every run happens
// in a private mount namespace with tmpfs over /opt, /home and /tmp, the probe
// program runs as /opt/trelvik/bin/updater, and `mount` and `systemctl` are
// recording stand-ins first on PATH. The download server is nginx on loopback.
#include "nginx_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace tr_test;

namespace {

const std::string kUser = "factory";
const std::string kPassword = "pass word!";
const std::string kNB = "ecosystem-2.07-48-abcdef012.zip";
const std::string kNBOld = "ecosystem-2.07-47-abcdef000.zip";
const std::string kProd = "ecosystem-2.07-50-abcdef012_0123456ab.zip";
const std::string kNewUpdater = "#!/bin/sh\necho new updater\n";

const char *kScript = R"SH(set -e
# The build tree may lie under a directory the tmpfs mounts hide: keep what
# the run needs in the work directory, which stays visible.
mkdir -p "$W/bin"
cp "$PROBE" "$W/bin/program"
cp -a "$LIBDIR"/libtr-updater.so* "$W/bin/"
export LD_LIBRARY_PATH="$W/bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /home
mount -t tmpfs tmpfs /tmp
mkdir -p /opt/trelvik/bin /home/trelvik
cp -a "$W/seed/install/." /opt/trelvik/
[ -d "$W/seed/downloads" ] && cp -a "$W/seed/downloads" /home/trelvik/ecosystems
cp "$W/bin/program" /opt/trelvik/bin/updater
# Someone else's link where the staging directory goes.
if [ -n "$PLANT_LINK" ]; then
  mkdir /tmp/victim; echo keep > /tmp/victim/keep; ln -s /tmp/victim "/tmp/$PLANT_LINK"
fi
OLD=$(md5sum < /opt/trelvik/bin/updater | cut -c1-32)
# Samples the executable's content while the install runs.
( n=0; while [ ! -e "$W/stop" ] && [ $n -lt 5000 ]; do
    md5sum < /opt/trelvik/bin/updater | cut -c1-32; n=$((n+1)); done ) > "$W/samples" &
SAMPLER=$!
set +e
if [ -n "$SIGINT_AFTER" ]; then
  PATH="$W/stubs:$PATH" /opt/trelvik/bin/updater "$@" &
  PID=$!
  sleep "$SIGINT_AFTER"
  kill -INT $PID
  wait $PID
else
  PATH="$W/stubs:$PATH" /opt/trelvik/bin/updater "$@"
fi
echo "probe exit=$?"
touch "$W/stop"; wait $SAMPLER
echo "old=$OLD"
echo "now=$(md5sum < /opt/trelvik/bin/updater | cut -c1-32)"
echo "--- install"; (cd /opt/trelvik && find . -mindepth 1 ! -name updater | sort)
echo "--- downloads"; (cd /home/trelvik/ecosystems && find . -mindepth 1 | sort)
echo "--- tmp"; ls -A /tmp
echo "--- victim"; [ -d /tmp/victim ] && ls -A /tmp/victim
echo "--- end"
)SH";

class Sandbox {
public:
    Sandbox() : m_work("/var/tmp")
    {
        writeFile(m_work / "run.sh", kScript);
        const std::string recorder = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$W/record\"\n";
        writeFile(m_work / "stubs/mount", recorder + "exit ${MOUNT_RC:-0}\n");
        writeFile(m_work / "stubs/systemctl", recorder + "exit 0\n");
        fs::permissions(m_work / "stubs/mount", fs::perms(0755));
        fs::permissions(m_work / "stubs/systemctl", fs::perms(0755));
        fs::create_directories(m_work / "seed/install");
    }
    std::string seedDownload(const std::string &name) const { return m_work / ("seed/downloads/" + name); }
    std::string seedInstall(const std::string &name) const { return m_work / ("seed/install/" + name); }

    // Output of the probe run and the state left behind.
    std::string run(const std::vector<std::string> &ops, const std::vector<std::string> &env = {},
                    const std::string &program = TR_UPDATER_PROBE)
    {
        std::vector<std::string> argv{"env", "W=" + m_work.path(), "PROBE=" + program,
                                      std::string("LIBDIR=") + TR_UPDATER_LIBDIR};
        argv.insert(argv.end(), env.begin(), env.end());
        for (const char *a : {"unshare", "-m", "--", "/bin/sh", "-c", ". \"$W/run.sh\"", "run.sh"})
            argv.push_back(a);
        argv.insert(argv.end(), ops.begin(), ops.end());
        RunResult r = tr_test::run(argv);
        EXPECT_EQ(r.status, 0) << r.out;
        // Also catches sanitizer reports, which end the probe with a failure.
        if (program == TR_UPDATER_PROBE) {
            EXPECT_NE(r.out.find("probe exit=0\n"), std::string::npos) << r.out;
        }
        return r.out;
    }
    std::string record() const { return readFile(m_work / "record"); }
    std::vector<std::string> samples() const { return lines(readFile(m_work / "samples")); }

    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    TempDir m_work;
};

// Lines between "--- title" and the next "--- " marker.
std::vector<std::string> section(const std::string &out, const std::string &title)
{
    std::vector<std::string> result;
    bool inside = false;
    for (const auto &line : Sandbox::lines(out)) {
        if (line.rfind("--- ", 0) == 0) {
            inside = line == "--- " + title;
            continue;
        }
        if (inside)
            result.push_back(line);
    }
    return result;
}

std::string value(const std::string &out, const std::string &key)
{
    for (const auto &line : Sandbox::lines(out))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

bool has(const std::string &out, const std::string &line)
{
    const auto all = Sandbox::lines(out);
    return std::find(all.begin(), all.end(), line) != all.end();
}

class UpdaterLibTest : public ::testing::Test {
protected:
    // Set up on the first test rather than per suite, so that a failure here
    // fails the test instead of silently skipping it.
    static void startServer()
    {
        server = new NginxServer(kUser, kPassword);
        const std::string nb = server->docroot() + "/downloads/Veriv/nightly_builds/";
        makeEcosystem(nb + kNB, {{"bin/updater", kNewUpdater},
                                 {"www/index.html", "new page"},
                                 {"lib/new.so", "new library"}});
        makeEcosystem(nb + kNBOld, {{"www/index.html", "old page"}});
        writeFile(nb + "readme.txt", "not an archive");
        makeEcosystem(server->docroot() + "/production/ecosystem/" + kProd, {{"www/p", "p"}});
        started = server->start();
    }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override
    {
        if (!server)
            startServer();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(started) << "nginx did not start";
    }

    // The board as it was before the install.
    void seedInstalledTree()
    {
        writeFile(box.seedInstall("www/index.html"), "old page");
        writeFile(box.seedInstall("lib/old.so"), "stale library");
        fs::create_directories(box.seedInstall("share/empty"));
    }
    const std::vector<std::string> kSeededTree{"./bin", "./lib", "./lib/old.so", "./share",
                                               "./share/empty", "./www", "./www/index.html"};

    static NginxServer *server;
    static bool started;
    Sandbox box;
};

NginxServer *UpdaterLibTest::server = nullptr;
bool UpdaterLibTest::started = false;

TEST_F(UpdaterLibTest, DownloadByBuildNumberThenInstallReplacesTheRunningUpdater)
{
    seedInstalledTree();
    const std::string out = box.run({"server=" + server->url(), "init", "list-nb", "dl-nb=48",
                                     "valid=" + kNB, "install=" + kNB});
    EXPECT_TRUE(has(out, "list-nb rc=0")) << out;
    EXPECT_NE(out.find("list-nb rc=0\n  " + kNBOld + "\n  " + kNB + "\n"), std::string::npos) << out;
    EXPECT_TRUE(has(out, "dl-nb rc=0")) << out;
    EXPECT_TRUE(has(out, "downloadDone " + kNB + " 1")) << out;
    // The last progress report carries the whole size.
    const std::string size = std::to_string(fs::file_size(server->docroot() + "/downloads/Veriv/nightly_builds/" + kNB));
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
    for (const auto &sample : box.samples())
        EXPECT_TRUE(sample == old || sample == md5Hex(kNewUpdater)) << "half-written: " << sample;
    EXPECT_EQ(section(out, "downloads"), (std::vector<std::string>{"./" + kNB}));
    EXPECT_EQ(section(out, "tmp"), (std::vector<std::string>{kNB}));
    EXPECT_EQ(box.record(), "mount -o rw,remount /opt/trelvik\nsystemctl daemon-reload\n");
}

TEST_F(UpdaterLibTest, InstallWithServiceStopStopsBothServices)
{
    makeEcosystem(box.seedDownload(kNB), {{"www/x", "x"}});
    const std::string out = box.run({"install-stop=" + kNB}, {"PLANT_LINK=" + kNB});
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
    const std::string out = box.run({"install=" + kNB}, {"MOUNT_RC=1"});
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
    const std::string sums = md5Hex(boot) + "  boot.bin\n" + md5Hex(script) + "  u-boot.scr\n" +
                             md5Hex(image) + "  uImage\n";
    const std::string hostile = "ecosystem-2.07-60-abcdef012.zip";
    makePyZipEntries(box.seedDownload(hostile), {{"md5.txt", sums}, {"boot.bin", boot},
                                          {"u-boot.scr", script}, {"uImage", image},
                                          {"../../opt/trelvik/pwned", "x"}});
    const std::string absolute = "ecosystem-2.07-61-abcdef012.zip";
    makePyZipEntries(box.seedDownload(absolute), {{"md5.txt", sums}, {"boot.bin", boot},
                                           {"u-boot.scr", script}, {"uImage", image},
                                           {"/opt/trelvik/pwned", "x"}});
    const std::string wrongSum = "ecosystem-2.07-62-abcdef012.zip";
    makePyZipEntries(box.seedDownload(wrongSum), {{"md5.txt", sums}, {"boot.bin", boot},
                                           {"u-boot.scr", script}, {"uImage", "other image"}});
    const std::string noMd5 = "ecosystem-2.07-63-abcdef012.zip";
    makePyZipEntries(box.seedDownload(noMd5), {{"boot.bin", boot}, {"u-boot.scr", script}, {"uImage", image}});
    const std::string truncated = "ecosystem-2.07-64-abcdef012.zip";
    std::string noise(200000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    makeEcosystem(box.seedDownload(truncated), {{"www/big", noise}});
    fs::resize_file(box.seedDownload(truncated), fs::file_size(box.seedDownload(truncated)) / 2);

    const std::string out = box.run({"install=" + hostile, "install=" + absolute, "install=" + wrongSum,
                                     "install=" + noMd5, "install=" + truncated,
                                     "install=missing-2.07-1-abcdef012.zip",
                                     "install=../downloads/" + hostile, "valid=" + hostile});
    const std::vector<std::string> expected{"install rc=8", "install rc=8", "install rc=6",
                                            "install rc=6", "install rc=6", "install rc=6",
                                            "install rc=6"};
    std::vector<std::string> results;
    for (const auto &line : Sandbox::lines(out))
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
    const std::string out = box.run(
        {"server=" + server->url(), "init", "dl-nb=999", "dl-nb-sync=47",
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
              (std::vector<std::string>{"./" + kNBOld, "./" + kProd,
                                        "./ecosystem-2.07-x-abcdef012.zip", "./notes.txt"}));
}

// The program itself, as a user runs it.
TEST_F(UpdaterLibTest, ProgramDownloadsAndInstallsByUrlAndFileName)
{
    seedInstalledTree();
    const std::string url = server->url() + "/downloads/Veriv/nightly_builds/" + kNB;
    std::string out = box.run({"-d", url, "-v"}, {}, TR_UPDATER_PROGRAM);
    EXPECT_TRUE(has(out, "File downloaded: " + kNB)) << out;
    EXPECT_TRUE(has(out, "probe exit=0")) << out;
    EXPECT_EQ(section(out, "downloads"), (std::vector<std::string>{"./" + kNB}));

    makeEcosystem(box.seedDownload(kNB), {{"bin/updater", kNewUpdater}, {"www/index.html", "new"}});
    writeFile(box.seedDownload("notes.txt"), "n");
    out = box.run({"-l"}, {}, TR_UPDATER_PROGRAM);
    EXPECT_NE(out.find(kNB + std::string(50 - kNB.size(), ' ') + " "), std::string::npos) << out;
    EXPECT_NE(out.find("\t[OK]\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("notes.txt "), std::string::npos) << out;

    out = box.run({"-i", "47"}, {}, TR_UPDATER_PROGRAM);
    EXPECT_TRUE(has(out, "Error: No ecosystem found to install.")) << out;
    EXPECT_TRUE(has(out, "probe exit=255")) << out;

    out = box.run({"-i", kNB}, {}, TR_UPDATER_PROGRAM);
    EXPECT_TRUE(has(out, "The board needs to be rebooted!!!!")) << out;
    EXPECT_TRUE(has(out, "probe exit=0")) << out;
    EXPECT_EQ(value(out, "now"), md5Hex(kNewUpdater));
    EXPECT_NE(box.record().find("systemctl stop trelvik_e3_controller.service\n"
                                "systemctl stop trelvik_nginx.service\n"
                                "mount -o rw,remount /opt/trelvik\n"),
              std::string::npos)
        << box.record();
}

TEST_F(UpdaterLibTest, ProgramDownloadStoppedBySigint)
{
    // A user's Ctrl-C while the (rate-limited) transfer runs.
    writeFile(server->docroot() + "/slow/ecosystem-2.07-70-abcdef012.zip", std::string(8 << 20, 's'));
    const std::string url = server->url() + "/slow/ecosystem-2.07-70-abcdef012.zip";
    const std::string out = box.run({"-d", url}, {"SIGINT_AFTER=1.5"}, TR_UPDATER_PROGRAM);
    EXPECT_TRUE(has(out, "Error download file: ecosystem-2.07-70-abcdef012.zip")) << out;
    EXPECT_TRUE(has(out, "probe exit=255")) << out;
    EXPECT_TRUE(section(out, "downloads").empty()) << out;
}

} // namespace
