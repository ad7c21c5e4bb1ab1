#include "webcontrol.h"

#include "program.h"

#include <tr_updater.h>
#include <tr_websocket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

std::atomic<bool> g_stopWC{false};
std::atomic<bool> g_needReboot{false};
std::shared_ptr<tr_websocket::CWEBServer> g_server;
std::unique_ptr<std::thread> g_installThread;

namespace {

constexpr uint16_t kPort = 9092;
const char* const kRebootCommand = "systemd-run --on-active=5s --unit=shutdown5s systemctl reboot";

// Guards g_installThread: the network thread starts installs while the main
// thread joins the last one on the way out.
std::mutex g_installMutex;

// Counters go out as uint: their low 32 bits.
unsigned low32(unsigned long long value)
{
    return static_cast<unsigned>(value);
}

// A download request is answered before its download reports anything, but
// the download thread starts inside the call whose result is the answer:
// reports that come while an answer is pending wait here. The lock is never
// held while a download starts, since starting one joins the previous one.
std::mutex g_downloadReportsMutex;
bool g_downloadAnswerPending = false;
std::vector<std::function<void()>> g_heldDownloadReports;

void sendAfterReply(std::function<void()> report)
{
    std::lock_guard<std::mutex> lock(g_downloadReportsMutex);
    if (!g_server)
        return;
    if (g_downloadAnswerPending)
        g_heldDownloadReports.push_back(std::move(report));
    else
        report();
}

void answerDownload(tr_websocket::CWEBServer* server, const std::string& url)
{
    {
        std::lock_guard<std::mutex> lock(g_downloadReportsMutex);
        g_downloadAnswerPending = true;
    }
    // A page may name any URL: only the download server's are fetched.
    const int result = tr_UpdaterDownloadServerFileAsync(url);
    std::lock_guard<std::mutex> lock(g_downloadReportsMutex);
    server->send("download", result);
    for (const auto& report : g_heldDownloadReports)
        report();
    g_heldDownloadReports.clear();
    g_downloadAnswerPending = false;
}

class CallbackWC : public CUpdaterCallback {
public:
    void downloadProgress(std::string, unsigned long long received, unsigned long long total,
                          bool stop) override
    {
        sendAfterReply([received, total, stop] {
            g_server->send("download_progress_now", low32(received));
            g_server->send("download_progress_total", low32(total));
            g_server->send("download_progress_stop", stop);
        });
    }
    void downloadDone(std::string, bool ok) override
    {
        sendAfterReply([ok] { g_server->send("download_done", ok); });
    }
    void unzipProgress(unsigned long long current, unsigned long long total, const char*) override
    {
        if (!g_server)
            return;
        g_server->send("unzip_progress_current", low32(current));
        g_server->send("unzip_progress_total", low32(total));
    }
    void installProgress(unsigned long long current, unsigned long long total, const char*) override
    {
        if (!g_server)
            return;
        g_server->send("install_progress_current", low32(current));
        g_server->send("install_progress_total", low32(total));
    }
    void installDone(std::string, bool ok) override
    {
        if (g_server)
            g_server->send("install_done", ok);
    }
};

void joinInstall()
{
    if (g_installThread) {
        g_installThread->join();
        g_installThread.reset();
    }
}

// Runs on the network thread: a second install waits for the first.
void startInstall(tr_websocket::CWEBServer* server, const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_installMutex);
    joinInstall();
    // Once the service is ending, nobody would join a new thread.
    if (g_stopWC)
        return;
    g_installThread = std::make_unique<std::thread>([server, name] {
        const int result = tr_UpdaterUpdateBoardEcosystem(name, true);
        server->send("install", result);
    });
}

} // namespace

int runWebControl()
{
    openlog("updater", LOG_PID, LOG_USER);
    CallbackWC callback;
    g_server = std::make_shared<tr_websocket::CWEBServer>();
    tr_UpdaterSetCallback(&callback);
    // The slots hold the server itself: g_server is let go on the way out
    // while the network thread may still be running them.
    tr_websocket::CWEBServer* server = g_server.get();
    server->intSignal.connect([](std::string_view name, int) {
        if (name == "stop") {
            g_stopWC = true;
        } else if (name == "reboot") {
            g_needReboot = true;
            g_stopWC = true;
        }
    });
    server->stringSignal.connect([server](std::string_view name, std::string_view value) {
        if (name == "download") {
            answerDownload(server, std::string(value));
        } else if (name == "install") {
            startInstall(server, std::string(value));
        }
    });
    server->startServer(kPort);
    if (!server->isRun()) {
        // The transport has said why.
        syslog(LOG_ERR, "Can't listen on port %u", static_cast<unsigned>(kPort));
        g_returnValue = 1;
        g_stopWC = true;
    }

    while (!g_stopWC)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    {
        std::lock_guard<std::mutex> lock(g_installMutex);
        joinInstall();
    }
    tr_UpdaterRemoveCallback();
    if (g_needReboot) {
        syslog(LOG_NOTICE, "Start reboot");
        // Five seconds later, when this process has ended.
        std::system(kRebootCommand);
    }
    closelog();
    // Stops the network thread before the library is released.
    g_server.reset();
    return g_returnValue;
}
