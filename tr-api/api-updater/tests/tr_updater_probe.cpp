// Runs updater library calls named on the command line and prints each
// result and every callback, one line each, for tests that run it inside a
// private mount namespace (the library works on the board's fixed places).
//   server=URL init list-nb list-release list-prod=USER:PASS dl=URL dl-sync=URL
//   dl-nb=N dl-nb-sync=N dl-prod=N:USER:PASS valid=NAME install=NAME install-stop=NAME index
#include <tr_updater.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Printer : public CUpdaterCallback {
public:
    void downloadProgress(std::string name, unsigned long long received, unsigned long long total,
                          bool stop) override
    {
        // Only the last report matters to the tests; keep the output short.
        m_last = name + " " + std::to_string(received) + "/" + std::to_string(total) + (stop ? " stop" : "");
    }
    void downloadDone(std::string name, bool ok) override
    {
        if (!m_last.empty())
            std::printf("progress %s\n", m_last.c_str());
        m_last.clear();
        std::printf("downloadDone %s %d\n", name.c_str(), ok ? 1 : 0);
    }
    void unzipProgress(unsigned long long current, unsigned long long total, const char* entry) override
    {
        std::printf("unzip %llu/%llu %s\n", current, total, entry);
    }
    void installProgress(unsigned long long current, unsigned long long total, const char* item) override
    {
        std::printf("install %llu/%llu %s\n", current, total, item);
    }
    void installDone(std::string name, bool ok) override
    {
        std::printf("installDone %s %d\n", name.c_str(), ok ? 1 : 0);
    }

private:
    std::string m_last;
};

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

void printList(const std::vector<std::string>& files)
{
    for (const auto& f : files)
        std::printf("  %s\n", f.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Printer printer;
    tr_UpdaterSetCallback(&printer);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string op = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        int rc = -1;
        std::vector<std::string> files;
        if (op == "server") {
            rc = tr_UpdaterSetServerAddress(value);
        } else if (op == "init") {
            rc = tr_UpdaterInit();
        } else if (op == "list-nb") {
            rc = tr_UpdaterGetNBAvailableFilesList(files);
        } else if (op == "list-release") {
            rc = tr_UpdaterGetReleaseAvailableFilesList(files);
        } else if (op == "list-prod") {
            const auto cred = split(value, ':');
            rc = tr_UpdaterGetProductionAvailableFilesList(files, cred.at(0), cred.at(1));
        } else if (op == "dl") {
            rc = tr_UpdaterDownloadFileAsync(value, "", "");
            tr_UpdaterWaitDownloadFile();
        } else if (op == "dl-sync") {
            rc = tr_UpdaterDownloadFile(value, "", "");
        } else if (op == "dl-nb") {
            rc = tr_UpdaterDownloadNBFileAsync(static_cast<unsigned>(std::stoul(value)));
            tr_UpdaterWaitDownloadFile();
        } else if (op == "dl-nb-sync") {
            rc = tr_UpdaterDownloadNBFile(static_cast<unsigned>(std::stoul(value)));
        } else if (op == "dl-prod") {
            const auto parts = split(value, ':');
            rc = tr_UpdaterDownloadProductionFileAsync(static_cast<unsigned>(std::stoul(parts.at(0))),
                                                       parts.at(1), parts.at(2));
            tr_UpdaterWaitDownloadFile();
        } else if (op == "valid") {
            bool valid = false;
            rc = tr_UpdaterIsValidDownloadedFile(value, &valid);
            std::printf("valid %s %d\n", value.c_str(), valid ? 1 : 0);
        } else if (op == "install" || op == "install-stop") {
            rc = tr_UpdaterUpdateBoardEcosystem(value, op == "install-stop");
        } else if (op == "index") {
            tr_UpdaterGetDownloadedFiles();
            unsigned count = 0;
            tr_UpdaterGetDownloadedCount(&count);
            for (unsigned k = 0; k <= count; ++k) {
                std::string name, commit;
                unsigned number = 0;
                const int r = tr_UpdaterGetDownloadedFile(k, &name, &number, &commit);
                std::printf("  [%u] %d %s %u %s\n", k, r, name.c_str(), number, commit.c_str());
            }
            rc = tr_UpdaterGetDownloadedFilesList(files);
        } else {
            std::fprintf(stderr, "unknown operation %s\n", op.c_str());
            return 2;
        }
        std::printf("%s rc=%d\n", op.c_str(), rc);
        printList(files);
    }
    tr_UpdaterRemoveCallback();
    tr_UpdaterRelease();
    return 0;
}
