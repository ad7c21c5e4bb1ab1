// Runs a program on the board's real places without touching the machine: a
// private mount namespace (tr_testing::run) with tmpfs over /opt, /home and
// /tmp, the program installed as /opt/trelvik/bin/updater, and `mount`,
// `systemctl` and `systemd-run` as recording stand-ins first on PATH. Also the
// nginx download server the program and library tests share.
#ifndef TR_UPDATER_SANDBOX_H
#define TR_UPDATER_SANDBOX_H

#include "nginx_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr_test {

class Sandbox {
public:
    Sandbox();
    std::string seedDownload(const std::string& name) const { return m_work / ("seed/downloads/" + name); }
    std::string seedInstall(const std::string& name) const { return m_work / ("seed/install/" + name); }
    std::string workFile(const std::string& name) const { return m_work / name; }

    // Output of the run (the program's own output, "probe exit=N", then the
    // state left behind in "--- title" sections). `env` entries are NAME=VALUE;
    // WS_STEPS=FILE drives the program with a WebSocket client, SYSLOG=1
    // records the system log, SIGINT_AFTER=SECONDS interrupts the program,
    // STAGING_SIZE=SIZE limits /tmp (a tmpfs size such as 64m),
    // LIBS_IN_TREE=1 runs the program with its libraries in /opt/trelvik/lib
    // only, RERUN="ARGS" runs the installed updater once more afterwards
    // ("rerun exit=N").
    std::string run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& program);
    // Peak resident memory of the last run's largest process, in KiB.
    long peakKb() const { return m_peakKb; }
    std::string record() const { return readFile(m_work / "record"); }
    std::vector<std::string> samples() const;

private:
    TempDir m_work;
    long m_peakKb = 0;
};

std::vector<std::string> lines(const std::string& text);
// Lines between "--- title" and the next "--- " marker.
std::vector<std::string> section(const std::string& out, const std::string& title);
// The text after "key=" on the first line that starts so.
std::string value(const std::string& out, const std::string& key);
bool has(const std::string& out, const std::string& line);

extern const std::string kUser;
extern const std::string kPassword;
extern const std::string kNB;
extern const std::string kNBOld;
extern const std::string kProd;
extern const std::string kNewUpdater;

// One nginx per test program: nightly builds kNBOld and kNB (with bin/updater),
// production kProd behind kUser/kPassword.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    static void TearDownTestSuite();
    static std::string nbPath() { return server->docroot() + "/downloads/Veriv/nightly_builds/"; }

    static NginxServer* server;
    static bool started;
    Sandbox box;
};

} // namespace tr_test

#endif
