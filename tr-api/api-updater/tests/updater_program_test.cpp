// The updater program as a user and a web front end run it: inside the
// sandbox of sandbox.h, against nginx on loopback, and in WebSocket mode on
// its fixed port 9092 with a real WebSocket client (python3-websockets).
#include "sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tr_test;

namespace {

class UpdaterProgramTest : public ServerTest {
protected:
    // The program pointed at the test server.
    static std::string runIn(Sandbox& sandbox, const std::vector<std::string>& args,
                             std::vector<std::string> env = {})
    {
        env.push_back("TR_UPDATER_SERVER=" + server->url());
        return sandbox.run(args, env, TR_UPDATER_PROGRAM);
    }
    std::string run(const std::vector<std::string>& args, std::vector<std::string> env = {})
    {
        return runIn(box, args, std::move(env));
    }
    // Runs the program with -w while a WebSocket client works through `steps`
    // (a JSON list, see ws_tools.py).
    std::string runWebControl(const std::string& steps, std::vector<std::string> env = {})
    {
        writeFile(box.workFile("steps.json"), steps);
        env.push_back("WS_STEPS=" + box.workFile("steps.json"));
        const std::string out = run({"-w"}, env);
        EXPECT_TRUE(has(out, "driver exit=0")) << out;
        return out;
    }
    void seedInstalledTree()
    {
        writeFile(box.seedInstall("www/index.html"), "old page");
        writeFile(box.seedInstall("lib/old.so"), "stale library");
    }
    static void seedCredentials(Sandbox& sandbox, const std::string& password)
    {
        writeFile(sandbox.seedInstall("prod_cred.txt"), kUser + "\n" + password + "\n");
    }
};

std::string message(const std::string& name, const std::string& json, const std::string& type)
{
    return R"({"send":{")" + name + R"(":{"value":)" + json + R"(,"type":")" + type + R"("}}})";
}

// The parameter names received, with each run of progress values (a group of
// names that repeats) folded into one entry.
std::vector<std::string> nameOrder(const std::vector<std::string>& received)
{
    const std::vector<std::vector<std::string>> groups{
        {"download_progress_now", "download_progress_total", "download_progress_stop"},
        {"unzip_progress_current", "unzip_progress_total"},
        {"install_progress_current", "install_progress_total"}};
    std::vector<std::string> names, order;
    for (const auto& line : received)
        names.push_back(line.substr(0, line.find('=')));
    for (size_t i = 0; i < names.size();) {
        std::string entry = names[i];
        size_t length = 1;
        for (const auto& group : groups) {
            if (i + group.size() <= names.size() &&
                std::equal(group.begin(), group.end(), names.begin() + static_cast<long>(i))) {
                entry = group[0].substr(0, group[0].rfind('_'));
                length = group.size();
            }
        }
        if (order.empty() || order.back() != entry || length == 1)
            order.push_back(entry);
        i += length;
    }
    return order;
}

// The last value received under `name`.
std::string last(const std::vector<std::string>& received, const std::string& name)
{
    std::string found;
    for (const auto& line : received)
        if (line.rfind(name + "=", 0) == 0)
            found = line.substr(name.size() + 1);
    return found;
}

TEST_F(UpdaterProgramTest, DownloadsAndInstallsByUrlAndFileName)
{
    seedInstalledTree();
    const std::string url = server->url() + "/downloads/Veriv/nightly_builds/" + kNB;
    std::string out = run({"-d", url, "-v"});
    EXPECT_TRUE(has(out, "File downloaded: " + kNB)) << out;
    EXPECT_NE(out.find("] 100.0% ("), std::string::npos) << "progress bar: " << out;
    EXPECT_TRUE(has(out, "probe exit=0")) << out;
    EXPECT_EQ(section(out, "downloads"), (std::vector<std::string>{"./" + kNB}));

    makeEcosystem(box.seedDownload(kNB), {{"bin/updater", kNewUpdater}, {"www/index.html", "new"}});
    writeFile(box.seedDownload("notes.txt"), "n");
    out = run({"-l"});
    EXPECT_NE(out.find(kNB + std::string(50 - kNB.size(), ' ') + " "), std::string::npos) << out;
    EXPECT_NE(out.find("\t[OK]\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("notes.txt "), std::string::npos) << out;

    out = run({"-i", "47"});
    EXPECT_TRUE(has(out, "Error: No ecosystem found to install.")) << out;
    EXPECT_TRUE(has(out, "probe exit=255")) << out;

    out = run({"-i", kNB});
    EXPECT_TRUE(has(out, "The board needs to be rebooted!!!!")) << out;
    EXPECT_TRUE(has(out, "probe exit=0")) << out;
    EXPECT_EQ(value(out, "now"), md5Hex(kNewUpdater));
    const std::string old = value(out, "old");
    for (const auto& sample : box.samples())
        EXPECT_TRUE(sample == old || sample == md5Hex(kNewUpdater)) << "half-written: " << sample;
    EXPECT_NE(box.record().find("systemctl stop trelvik_e3_controller.service\n"
                                "systemctl stop trelvik_nginx.service\n"
                                "mount -o rw,remount /opt/trelvik\n"),
              std::string::npos)
        << box.record();
}

TEST_F(UpdaterProgramTest, InstallOfAnInvalidArchiveFails)
{
    seedInstalledTree();
    const std::string broken = "ecosystem-2.07-49-abcdef012.zip";
    writeFile(box.seedDownload(broken), "not a zip archive");
    const std::string out = run({"-i", broken});
    EXPECT_TRUE(has(out, "Fatal error while updating the ecosystem.")) << out;
    EXPECT_TRUE(has(out, "probe exit=6")) << out;
    EXPECT_EQ(section(out, "install"),
              (std::vector<std::string>{"./bin", "./lib", "./lib/old.so", "./www", "./www/index.html"}));
    EXPECT_EQ(box.record().find("mount"), std::string::npos) << box.record();
}

// Links found in the installed tree where the archive has a file or a
// directory: the archive's own file or directory takes their place, and
// nothing is written through them to what they point at.
TEST_F(UpdaterProgramTest, InstallWritesNothingThroughLinksInTheTree)
{
    writeFile(box.workFile("outside/file.txt"), "outside file");
    writeFile(box.workFile("outside/dir/own"), "own");
    fs::create_directories(box.seedInstall("www"));
    fs::create_symlink(box.workFile("outside/file.txt"), box.seedInstall("www/file.txt"));
    fs::create_symlink(box.workFile("outside/dir"), box.seedInstall("www/dir"));
    makeEcosystem(box.seedDownload(kNB), {{"www/file.txt", "from the archive"}, {"www/dir/new", "new"}});
    const std::string out = run({"-i", kNB});
    EXPECT_TRUE(has(out, "probe exit=0")) << out;
    EXPECT_EQ(section(out, "install"),
              (std::vector<std::string>{"./bin", "./boot.bin", "./md5.txt", "./u-boot.scr", "./uImage",
                                        "./www", "./www/dir", "./www/dir/new", "./www/file.txt"}))
        << out;
    EXPECT_EQ(readFile(box.workFile("outside/file.txt")), "outside file");
    EXPECT_EQ(listTree(box.workFile("outside")), (std::vector<std::string>{"dir", "dir/own", "file.txt"}));
}

TEST_F(UpdaterProgramTest, DownloadStoppedBySigint)
{
    // A user's Ctrl-C while the (rate-limited) transfer runs.
    writeFile(server->docroot() + "/slow/ecosystem-2.07-70-abcdef012.zip", std::string(8 << 20, 's'));
    const std::string url = server->url() + "/slow/ecosystem-2.07-70-abcdef012.zip";
    const std::string out = run({"-d", url}, {"SIGINT_AFTER=1.5"});
    EXPECT_TRUE(has(out, "Error download file: ecosystem-2.07-70-abcdef012.zip")) << out;
    EXPECT_TRUE(has(out, "probe exit=255")) << out;
    EXPECT_TRUE(section(out, "downloads").empty()) << out;
}

struct ServerCase {
    std::vector<std::string> args;
    std::string credentials; // password written to prod_cred.txt, "" for no file
    int status;
    std::vector<std::string> lines;     // each expected among the output lines
    std::vector<std::string> downloads; // the download directory afterwards
};

TEST_F(UpdaterProgramTest, ServerModes)
{
    const std::string right = kUser + ":" + kPassword;
    const std::vector<ServerCase> cases{
        {{"-r"}, "", 0, {kNBOld, kNB}, {}},
        {{"-p", "-a", right}, "", 0, {kProd}, {}},
        {{"-p"}, kPassword, 0, {kProd}, {}},
        {{"-p", "-a", kUser + ":wrong"},
         kPassword,
         255,
         {"Authorization failed (HTTP 401)", "Error getting file list from server"},
         {}},
        {{"-p"}, "", 255, {"Error getting file list from server"}, {}},
        {{"-n", "48", "-v"}, "", 0, {"File downloaded: " + kNB}, {"./" + kNB}},
        {{"-n", kNBOld}, "", 0, {}, {"./" + kNBOld}},
        {{"-n", "999"}, "", 255, {"Error. The ecosystem was not found on the server."}, {}},
        {{"-t", "50"}, kPassword, 0, {}, {"./" + kProd}},
        {{"-t", kProd, "-a", right}, "", 0, {}, {"./" + kProd}},
        {{"-t", "50"}, "", 255, {"Error getting file list from server"}, {}},
        {{"-t", kProd}, "wrong", 255, {"Error download file: " + kProd}, {}},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        Sandbox sandbox;
        if (!c.credentials.empty())
            seedCredentials(sandbox, c.credentials);
        const std::string out = runIn(sandbox, c.args);
        EXPECT_TRUE(has(out, "probe exit=" + std::to_string(c.status))) << out;
        EXPECT_TRUE(has(out, "[Warning] Download server from TR_UPDATER_SERVER: " + server->url())) << out;
        for (const auto& line : c.lines)
            EXPECT_TRUE(has(out, line)) << line << "\n" << out;
        EXPECT_EQ(section(out, "downloads"), c.downloads) << out;
        EXPECT_EQ(out.find(kPassword), std::string::npos) << "credentials never printed";
    }
    // The server lists in version order, newest last.
    const std::string out = run({"-r"});
    EXPECT_LT(out.find(kNBOld + "\n"), out.find(kNB + "\n")) << out;
}

TEST_F(UpdaterProgramTest, ServerAddressMustBeExplicitAndSound)
{
    std::string out = box.run({"-r"}, {"TR_UPDATER_SERVER=ftp://127.0.0.1/"}, TR_UPDATER_PROGRAM);
    EXPECT_TRUE(has(out, "[Error] TR_UPDATER_SERVER is not an http(s) server address")) << out;
    EXPECT_TRUE(has(out, "probe exit=255")) << out;
    out = box.run({"-r"}, {"TR_UPDATER_SERVER=http://127.0.0.1:" + std::to_string(unusedPort())},
                  TR_UPDATER_PROGRAM);
    EXPECT_TRUE(has(out, "Error getting file list from server")) << out;
    EXPECT_TRUE(has(out, "probe exit=255")) << out;
}

TEST_F(UpdaterProgramTest, LastDownloadsAndInstallsTheNewestBuild)
{
    seedInstalledTree();
    seedCredentials(box, kPassword);
    const std::string out = run({"-e", "-v"});
    EXPECT_TRUE(has(out, "File downloaded: " + kNB)) << out;
    EXPECT_TRUE(has(out, "Install " + kNB)) << out;
    EXPECT_TRUE(has(out, "The board needs to be rebooted!!!!")) << out;
    EXPECT_TRUE(has(out, "probe exit=0")) << out;
    EXPECT_EQ(value(out, "now"), md5Hex(kNewUpdater));
    EXPECT_EQ(section(out, "install"),
              (std::vector<std::string>{"./bin", "./boot.bin", "./lib", "./lib/new.so", "./md5.txt",
                                        "./prod_cred.txt", "./u-boot.scr", "./uImage", "./www",
                                        "./www/index.html"}))
        << out;
    EXPECT_EQ(section(out, "downloads"), (std::vector<std::string>{"./" + kNB}));
}

TEST_F(UpdaterProgramTest, WebSocketDownloadInstallThenStop)
{
    seedInstalledTree();
    const std::string url = server->url() + "/downloads/Veriv/nightly_builds/" + kNB;
    const std::string missing = "ecosystem-2.07-99-abcdef012.zip";
    const std::string steps =
        "[" + message("download", "\"" + url + "\"", "string") + R"(,{"wait":"download_done"},)" +
        message("install", "\"" + kNB + "\"", "string") + R"(,{"wait":"install"},)" +
        message("install", "\"" + missing + "\"", "string") + R"(,{"wait":"install"},)" +
        // "stop" as a bool is no stop: the service still answers afterwards.
        message("stop", "true", "bool") + "," +
        message("download", "\"" + server->url() + "/none.zip\"", "string") +
        R"(,{"wait":"download_done"},)" + message("stop", "7", "int") + R"(,{"closed":true}])";
    const std::string out = runWebControl(steps);
    EXPECT_TRUE(has(out, "probe exit=0")) << out;

    const std::vector<std::string> received = section(out, "ws");
    EXPECT_EQ(nameOrder(received),
              (std::vector<std::string>{"download", "download_progress", "download_done", "unzip_progress",
                                        "install_progress", "install_done", "install", "install", "download",
                                        "download_done"}))
        << out;
    const std::string size = std::to_string(fs::file_size(nbPath() + kNB));
    const std::vector<std::string> expected{"download=0",
                                            "download_progress_now=" + size,
                                            "download_progress_total=" + size,
                                            "download_progress_stop=false",
                                            "download_done=true",
                                            "install_done=true",
                                            "install=0",
                                            "install=6",
                                            "download_done=false"};
    for (const auto& line : expected)
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    EXPECT_EQ(last(received, "unzip_progress_current"), last(received, "unzip_progress_total"));
    // bin/updater is replaced on its own, outside the counted copy.
    EXPECT_EQ(std::stoi(last(received, "install_progress_current")) + 1,
              std::stoi(last(received, "install_progress_total")))
        << out;

    EXPECT_EQ(value(out, "now"), md5Hex(kNewUpdater));
    EXPECT_TRUE(has(out, "./lib/new.so")) << out;
    EXPECT_FALSE(has(out, "./lib/old.so")) << out;
    EXPECT_EQ(section(out, "downloads"), (std::vector<std::string>{"./" + kNB}));
    EXPECT_EQ(box.record(), "mount -o rw,remount /opt/trelvik\nsystemctl daemon-reload\n"
                            "systemctl stop trelvik_e3_controller.service\n"
                            "systemctl stop trelvik_nginx.service\n");
}

TEST_F(UpdaterProgramTest, WebSocketRebootDuringADownload)
{
    writeFile(server->docroot() + "/slow/ecosystem-2.07-71-abcdef012.zip", std::string(8 << 20, 's'));
    const std::string url = server->url() + "/slow/ecosystem-2.07-71-abcdef012.zip";
    const std::string steps = "[" + message("download", "\"" + url + "\"", "string") +
                              R"(,{"wait":"download_progress_now"},)" + message("reboot", "0", "int") +
                              R"(,{"closed":true}])";
    const std::string out = runWebControl(steps, {"SYSLOG=1"});
    EXPECT_TRUE(has(out, "probe exit=0")) << out;
    EXPECT_TRUE(has(out, "download=0")) << out;
    // The partial file goes with the stopped transfer.
    EXPECT_TRUE(section(out, "downloads").empty()) << out;
    EXPECT_EQ(box.record(), "systemd-run --on-active=5s --unit=shutdown5s systemctl reboot\n");
    const std::vector<std::string> log = section(out, "syslog");
    ASSERT_EQ(log.size(), 1u) << out;
    EXPECT_EQ(log[0].rfind("<13>", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(" updater["), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("]: Start reboot"), std::string::npos) << log[0];
}

// A server that must never be contacted: it listens on loopback but never
// accepts, so any connection made to it waits in its backlog.
class Tripwire {
public:
    Tripwire()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_fd, 16) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~Tripwire() { ::close(m_fd); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    bool touched() const
    {
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
        const int client = ::accept(m_fd, nullptr, nullptr);
        if (client < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
        ::close(client);
        return true;
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

TEST_F(UpdaterProgramTest, WebSocketDownloadsOnlyFromTheDownloadServer)
{
    Tripwire foreign;
    ASSERT_NE(foreign.port(), 0);
    const std::string hostPort = server->url().substr(server->url().find("://") + 3);
    const std::string nbFolder = "/downloads/Veriv/nightly_builds/";
    // Each would fetch from somewhere other than the configured server; the
    // one naming "localhost" reaches the same nginx and would leave kNBOld.
    const std::vector<std::string> refused{
        foreign.url("/" + kNB),
        "http://localhost:" + std::to_string(server->port()) + nbFolder + kNBOld,
        "http://" + hostPort + "@127.0.0.1:" + std::to_string(foreign.port()) + "/" + kNB,
        "http://127.0.0.1:" + std::to_string(foreign.port()) + "?" + hostPort + nbFolder + kNBOld,
        "https://" + hostPort + nbFolder + kNBOld,
        "file:///opt/trelvik/bin/updater",
    };
    // No Origin header, as a program rather than a browser page connects.
    std::string steps = R"([{"connect":null},)";
    for (const auto& url : refused)
        steps += message("download", quoted(url), "string") + R"(,{"wait":"download"},)";
    steps += message("download", quoted(server->url() + nbFolder + kNB), "string") +
             R"(,{"wait":"download_done"},)" + message("stop", "1", "int") + R"(,{"closed":true}])";
    const std::string out = runWebControl(steps);
    EXPECT_TRUE(has(out, "probe exit=0")) << out;

    std::vector<std::string> answers;
    for (const auto& line : section(out, "ws"))
        if (line.rfind("download=", 0) == 0 || line.rfind("handshake=", 0) == 0 ||
            line.rfind("download_done=", 0) == 0)
            answers.push_back(line);
    std::vector<std::string> expected{"handshake=101"};
    expected.insert(expected.end(), refused.size(), "download=12");
    expected.insert(expected.end(), {"download=0", "download_done=true"});
    EXPECT_EQ(answers, expected) << out;
    EXPECT_EQ(section(out, "downloads"), (std::vector<std::string>{"./" + kNB})) << out;
    EXPECT_FALSE(foreign.touched()) << "a refused URL was fetched";
}

// The whole chain a foreign web page tried: download its archive, install it,
// reboot. Its handshake is refused, and nothing it asked for happens.
TEST_F(UpdaterProgramTest, WebSocketForeignPageCannotReachTheInstallTree)
{
    seedInstalledTree();
    const std::string evil = "ecosystem-6.66-666-abcdef012.zip";
    makeEcosystem(server->docroot() + "/attacker/" + evil,
                  {{"bin/updater", "#!/bin/sh\necho pwned\n"}, {"www/index.html", "pwned"}});
    // The same nginx under another name: a foreign server that would serve.
    const std::string foreignUrl = "http://localhost:" + std::to_string(server->port()) + "/attacker/" + evil;
    const std::string steps = R"([{"connect":"http://evil.example"},)" +
                              message("download", quoted(foreignUrl), "string") + R"(,{"wait":"download"},)" +
                              message("install", quoted(evil), "string") + R"(,{"wait":"install"},)" +
                              message("reboot", "1", "int") + R"(,{"connect":null},)" +
                              message("stop", "1", "int") + R"(,{"closed":true}])";
    const std::string out = runWebControl(steps);
    EXPECT_TRUE(has(out, "probe exit=0")) << out;
    EXPECT_EQ(section(out, "ws"), (std::vector<std::string>{"handshake=403", "handshake=101"})) << out;
    EXPECT_EQ(section(out, "install"),
              (std::vector<std::string>{"./bin", "./lib", "./lib/old.so", "./www", "./www/index.html"}))
        << out;
    EXPECT_EQ(value(out, "now"), value(out, "old"));
    EXPECT_TRUE(section(out, "downloads").empty()) << out;
    EXPECT_EQ(box.record(), "") << "no reboot, no remount";
}

// Hostile and oversized archives installed (-i) or listed (-l) by the
// program: each is refused or handled with its exit status, the install tree
// as stated, and the program's memory bounded whatever the entry sizes.
struct ArchiveCase {
    std::string label;
    std::vector<ArchiveEntry> extra; // entries after boot.bin, u-boot.scr, uImage, md5.txt
    uint64_t imageZeros;             // a uImage of that many zero bytes (0: small)
    std::vector<std::string> args;   // "ARCHIVE" stands for the archive's name
    std::vector<std::string> env;
    int status;
    std::vector<std::string> present; // lines expected in the output
    std::vector<std::string> absent;  // lines that must not be there
    bool untouched;                   // the install tree stays as seeded, nothing remounted
};

const uint64_t kMiB = 1024 * 1024;
// Three times what the program needs under the sanitizers (about 45 MB), and
// below the large entries' sizes: holding any of them whole breaks it.
const long kPeakLimitKb = 128 * 1024;
const std::string kNested = "www/" + std::string(250, 'n') + "/" + std::string(250, 'n') + "/" +
                            std::string(250, 'n') + "/" + std::string(250, 'n') + "/f";

class UpdaterArchiveTest : public ::testing::TestWithParam<ArchiveCase> {
protected:
    Sandbox box;
};

TEST_P(UpdaterArchiveTest, RefusedOrHandledInBoundedMemory)
{
    const ArchiveCase& c = GetParam();
    const std::vector<std::string> seeded{"./bin",      "./lib", "./lib/a.so",      "./lib/b.so",
                                          "./lib/c.so", "./www", "./www/index.html"};
    writeFile(box.seedInstall("www/index.html"), "old page");
    for (const char* library : {"a.so", "b.so", "c.so"})
        writeFile(box.seedInstall(std::string("lib/") + library), library);
    std::vector<ArchiveEntry> extra = c.extra;
    makeBootableArchive(box.seedDownload(kNB), extra, c.imageZeros);
    ASSERT_LT(fs::file_size(box.seedDownload(kNB)), 2 * kMiB) << "the test archives stay small";

    std::vector<std::string> args = c.args;
    for (auto& arg : args)
        if (arg == "ARCHIVE")
            arg = kNB;
    const std::string out = box.run(args, c.env, TR_UPDATER_PROGRAM);
    EXPECT_TRUE(has(out, "probe exit=" + std::to_string(c.status))) << out;
    for (const auto& line : c.present)
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const auto& line : c.absent)
        EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
    if (c.untouched) {
        EXPECT_EQ(section(out, "install"), seeded) << out;
        EXPECT_EQ(box.record().find("mount"), std::string::npos) << box.record();
        EXPECT_TRUE(section(out, "tmp").empty()) << out;
    }
    EXPECT_LT(box.peakKb(), kPeakLimitKb);
}

const std::vector<std::string> kInstall{"-i", "ARCHIVE", "-v"};

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterArchiveTest,
    ::testing::Values(
        // Digests are taken as the entries stream by.
        ArchiveCase{"HugeKernelImageIsValid", {}, 160 * kMiB, {"-l"}, {}, 0, {"\t[OK]\n"}, {}, true},
        ArchiveCase{"HugeSumsFileIsNoSumsFile",
                    {{"md5.txt", "", 160 * kMiB}},
                    0,
                    {"-l"},
                    {},
                    0,
                    {"\t[BROKEN]\n"},
                    {},
                    true},
        // The copy of "lib" fails on the installed directory: nothing is swept.
        ArchiveCase{"FileOverAnInstalledDirectory",
                    {{"lib", "a file"}, {"www/index.html", "new"}},
                    0,
                    kInstall,
                    {},
                    11,
                    {"\n./lib/a.so\n./lib/b.so\n./lib/c.so\n", "\n./uImage\n", "Fatal error while updating"},
                    {},
                    false},
        // Only what the archive brings stays, and what the updater runs with.
        ArchiveCase{"UpdaterLibrariesOutsideTheArchive",
                    {{"www/index.html", "new"}},
                    0,
                    kInstall,
                    {"LIBS_IN_TREE=1", "RERUN=-m /opt/trelvik/md5.txt"},
                    0,
                    {"./lib/libtr-updater.so.0\n", "\nmd5.txt ", "rerun exit=0\n"},
                    {"./lib/a.so"},
                    false},
        // A new build of the library the running updater is using: copied in
        // place, it was cut under the updater, which died mid-copy (139).
        ArchiveCase{"NewBuildOfTheUpdatersOwnLibrary",
                    {{"lib/libtr-updater.so.0", "a newer build"}, {"www/index.html", "new"}},
                    0,
                    kInstall,
                    {"LIBS_IN_TREE=1"},
                    0,
                    {"./lib/libtr-updater.so.0\n", "needs to be rebooted"},
                    {"DEADLYSIGNAL", "./lib/a.so"},
                    false},
        // Validation reads the first "uImage"; the second landed on the same
        // file and was installed unchecked.
        ArchiveCase{"SecondEntryForTheKernelImage",
                    {{"./uImage", "unchecked kernel"}},
                    0,
                    kInstall,
                    {},
                    8,
                    {"Entry \"./uImage\" lands where another entry of the archive does"},
                    {"needs to be rebooted"},
                    true},
        ArchiveCase{"NameLongerThanAPath",
                    {{kNested, "deep"}},
                    0,
                    kInstall,
                    {},
                    8,
                    {"Entry name too long"},
                    {"needs to be rebooted"},
                    true},
        ArchiveCase{"ZipBombBeyondTheStagingSpace",
                    {{"www/bomb", "", 96 * kMiB}},
                    0,
                    kInstall,
                    {"STAGING_SIZE=32m"},
                    8,
                    {"Not enough space in /tmp/" + kNB},
                    {"Unzip "},
                    true},
        ArchiveCase{"FileWhereTheArchiveHasADirectory",
                    {{"www/x", "x"}, {"www", "a file"}},
                    0,
                    kInstall,
                    {},
                    8,
                    {"is a file where the archive has a directory"},
                    {},
                    true},
        ArchiveCase{"DirectoryEntryCarryingData",
                    {{"www/", "data"}},
                    0,
                    kInstall,
                    {},
                    8,
                    {"is named as a directory but holds 4 bytes"},
                    {},
                    true},
        // Names climbing out ("..", absolute) are refused the same way (the
        // library tests); a link could point anywhere.
        ArchiveCase{"SymbolicLinkEntry",
                    {{"www/link", "/etc/passwd", 0, true}},
                    0,
                    kInstall,
                    {},
                    8,
                    {"would land outside"},
                    {},
                    true}),
    [](const auto& info) { return info.param.label; });

} // namespace
