// updater: lists, downloads, validates and installs the board's ecosystems.
#include "console.h"
#include "options.h"
#include "program.h"
#include "tr_updater_common.h"
#include "webcontrol.h"

#include <tr_updater.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using tr_updater::Credentials;
using tr_updater::IndexKind;

namespace {

const char* g_argv0 = "updater";
const char* const kServerVariable = "TR_UPDATER_SERVER";

// Runs in signal context, so it only requests a stop: the library call is lock-free and the flag
// is a plain store. Anything that locks or allocates does not belong here.
void termSignalHandler(int)
{
    tr_UpdaterStopDownloadFile();
    g_stopWC = true;
}

// Registered for the duration of one operation, removed before it is destroyed.
class ScopedCallback {
public:
    ScopedCallback() { tr_UpdaterSetCallback(&m_callback); }
    ~ScopedCallback() { tr_UpdaterRemoveCallback(); }

private:
    // The library holds only this object's address. A copy of ScopedCallback would remove the
    // registration when it dies, even with the first still in use.
    Callback m_callback;
};

// Accepts decimal digits only, at most nine of them: 999999999 fits 32 bits, so stoul cannot throw
// and the cast loses nothing. "007" gives 7. Zero is accepted here and refused by the callers; on
// failure *number is left untouched.
bool toNumber(const std::string& text, unsigned* number)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return false;
    *number = static_cast<unsigned>(std::stoul(text));
    return true;
}

// A file that cannot be opened gives no lines, the same as an empty one. A newline at the end adds
// no extra entry, so "user\npassword\n" gives two.
std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Those of -a, else the two lines of the credentials file, else none.
Credentials productionCredentials()
{
    const Credentials given{g_option.user, g_option.password};
    if (given.given())
        return given;
    const std::vector<std::string> lines = readLines(TR_UPDATER_CREDENTIALS_FILE);
    // Exactly two lines are required; with one or three, the credentials stay empty.
    return lines.size() == 2 ? Credentials{lines[0], lines[1]} : Credentials{};
}

// Callers append a file name straight to the result, so the index path has to end in "/".
std::string indexUrl(IndexKind index)
{
    return tr_UpdaterGetServerAddress() + tr_updater::indexPath(index);
}

// The wait keeps the callback alive until the transfer has ended. The outcome is not returned:
// Callback::downloadDone puts it in g_returnValue.
void downloadAndWait(const std::string& url, const Credentials& credentials = {})
{
    ScopedCallback callback;
    tr_UpdaterDownloadFileAsync(url, credentials.user, credentials.password);
    tr_UpdaterWaitDownloadFile();
}

// An administrator may point the updater at another download server (a
// mirror, a test server). What gets installed as root comes from there, so it
// takes an explicit variable and is announced on every run.
bool useServerFromEnvironment()
{
    const char* server = std::getenv(kServerVariable);
    // Unset and empty both mean that the library keeps its compiled-in address.
    if (!server || !*server)
        return true;
    if (!isValidServerAddress(server)) {
        std::fprintf(stderr, "[Error] %s is not an http(s) server address\n", kServerVariable);
        return false;
    }
    tr_UpdaterSetServerAddress(server);
    std::fprintf(stderr, "[Warning] Download server from %s: %s\n", kServerVariable, server);
    return true;
}

void md5Mode()
{
    for (const std::string& file : g_option.files) {
        std::string hex;
        if (tr_UpdaterGetMD5(file, &hex) == 0)
            std::printf("%s %s\n", file.substr(file.rfind('/') + 1).c_str(), hex.c_str());
    }
}

// From the nightly-build or the production index.
void downloadFromServer(IndexKind index)
{
    const bool production = index == IndexKind::Production;
    const Credentials credentials = production ? productionCredentials() : Credentials{};
    // A given file name goes straight into the URL without reading the index; otherwise the number
    // is looked up by the library.
    if (!g_option.serverFile.empty()) {
        downloadAndWait(indexUrl(index) + g_option.serverFile, credentials);
        return;
    }
    ScopedCallback callback;
    unsigned number = 0;
    if (!toNumber(g_option.serverNumber, &number) || number == 0) {
        g_returnValue = -1;
        return;
    }
    const int rc = production
                       ? tr_UpdaterDownloadProductionFileAsync(number, credentials.user, credentials.password)
                       : tr_UpdaterDownloadNBFileAsync(number);
    // A zero rc is not yet the result of the transfer, which arrives through downloadDone. The
    // other codes are those of tr_updater_result_t: 3 and 9 for a failed index, 5 for a number not
    // found.
    if (rc == 0) {
        tr_UpdaterWaitDownloadFile();
        return;
    }
    if (rc == 3 || rc == 9)
        std::fprintf(stderr, "Error getting file list from server\n");
    else if (rc == 5)
        std::fprintf(stderr, "Error. The ecosystem was not found on the server.\n");
    else
        std::fprintf(stderr, "Error. Unknown error %d.\n", rc);
    g_returnValue = -1;
}

// A file name given by option wins over a number. A number is compared with those of the
// downloaded files, and the first match ends the search.
int install()
{
    std::string name = g_option.installFile;
    if (name.empty()) {
        unsigned wanted = 0, count = 0;
        if (toNumber(g_option.installNumber, &wanted) && wanted != 0) {
            tr_UpdaterGetDownloadedCount(&count);
            for (unsigned i = 0; i < count && name.empty(); ++i) {
                std::string file, commit;
                unsigned number = 0;
                if (tr_UpdaterGetDownloadedFile(i, &file, &number, &commit) == 0 && number == wanted)
                    name = file;
            }
        }
        if (name.empty()) {
            std::fprintf(stderr, "Error: No ecosystem found to install.\n");
            return -1;
        }
    }
    std::ifstream version("/root/.version");
    if (!version) {
        std::fprintf(stderr, "Warning. Can't open file to check OS version\n");
    } else {
        // Only the first line counts, and it merely has to occur somewhere in the archive name. A
        // mismatch warns but does not stop the install.
        std::string line;
        std::getline(version, line);
        if (!line.empty() && name.find(line) == std::string::npos)
            std::fprintf(stderr, "Warning. The current OS version does not match the one being installed.\n");
    }
    // Both services are asked to stop even if the first one fails, and either failure keeps the
    // install from starting.
    int result = 0;
    if (std::system("systemctl stop trelvik_e3_controller.service") != 0) {
        std::fprintf(stderr, "Error stop trelvik_e3_controller.service");
        result = -1;
    }
    if (std::system("systemctl stop trelvik_nginx.service") != 0) {
        std::fprintf(stderr, "Error stop trelvik_nginx.service");
        result = -1;
    }
    if (result == 0) {
        ScopedCallback callback;
        // Passes false because the services were stopped above. The result is the return value;
        // the callback only draws progress.
        result = tr_UpdaterUpdateBoardEcosystem(name, false);
    }
    if (result == 0)
        std::printf("\nThe board needs to be rebooted!!!!\n");
    else
        std::printf("\nFatal error while updating the ecosystem.\n");
    return result;
}

void listLocal()
{
    std::vector<std::string> files;
    tr_UpdaterGetDownloadedFilesList(files);
    for (const std::string& file : files) {
        // Stays false if the check fails without setting it, so such a file is listed as broken.
        bool valid = false;
        tr_UpdaterIsValidDownloadedFile(file, &valid);
        struct stat st;
        const std::string path = std::string(TR_UPDATER_DOWNLOAD_DIR) + "/" + file;
        const std::string size =
            ::stat(path.c_str(), &st) == 0 ? formatFileSize(static_cast<double>(st.st_size)) : "N/A";
        std::printf("%-50s %10s\t%s\n", file.c_str(), size.c_str(), valid ? "[OK]" : "[BROKEN]");
    }
}

// The nightly-build or the production index.
void listServer(IndexKind index)
{
    std::vector<std::string> files;
    int rc;
    if (index == IndexKind::Production) {
        const Credentials credentials = productionCredentials();
        rc = tr_UpdaterGetProductionAvailableFilesList(files, credentials.user, credentials.password);
    } else {
        rc = tr_UpdaterGetNBAvailableFilesList(files);
    }
    if (rc == 9) {
        std::fprintf(stderr, "Error getting file list from server\n");
        g_returnValue = -1;
        return;
    }
    for (const std::string& file : files)
        std::printf("%s\n", file.c_str());
}

// Takes the last name in the nightly index and downloads it only if the local copy does not
// validate. The check is repeated after the download, and a file that fails it again is not
// installed.
void last()
{
    std::vector<std::string> files;
    if (tr_UpdaterGetNBAvailableFilesList(files) != 0) {
        std::fprintf(stderr, "Error getting file list from server\n");
        g_returnValue = -1;
        return;
    }
    const std::string candidate = files.empty() ? "" : files.back();
    bool valid = false;
    tr_UpdaterIsValidDownloadedFile(candidate, &valid);
    if (!valid) {
        downloadAndWait(indexUrl(IndexKind::NightlyBuilds) + candidate);
        tr_UpdaterIsValidDownloadedFile(candidate, &valid);
    }
    if (!valid) {
        std::printf("%-50s \t%s\n", candidate.c_str(), "[BROKEN]");
        return;
    }
    if (g_option.verbose)
        std::printf("Install %s\n", candidate.c_str());
    // With the name set, install() skips the search by number.
    g_option.installFile = candidate;
    g_returnValue = install();
}

} // namespace

int main(int argc, char** argv)
{
    g_argv0 = argv[0];
    if (argc < 2) {
        usage(g_argv0);
        return 0;
    }
    g_option = parseOptions(argc, argv);
    if (g_option.unknownOption) {
        std::fprintf(stderr, "[ERROR] Unknown parameter %c\n", g_option.unknownOption);
        return 1;
    }
    if (g_option.showUsage) {
        usage(g_argv0);
        return 255;
    }
    // The address has to be settled before any mode contacts the server; a malformed one ends the
    // run instead of falling back to the default.
    if (!useServerFromEnvironment())
        return 255;
    if (tr_UpdaterInit() != 0) {
        std::fprintf(stderr, "[Error] Can't init api\n");
        return 255;
    }
    switch (g_option.mode) {
    case MODE_MD5: md5Mode(); break;
    case MODE_DOWNLOAD:
        // With the handler in place, Ctrl-C stops the transfer through the library, so the wait
        // can end and tr_UpdaterRelease still runs. The handlers are installed just for this mode
        // and web control.
        std::signal(SIGINT, termSignalHandler);
        std::signal(SIGTERM, termSignalHandler);
        downloadAndWait(g_option.url);
        break;
    case MODE_DOWNLOAD_NB: downloadFromServer(IndexKind::NightlyBuilds); break;
    case MODE_DOWNLOAD_PROD: downloadFromServer(IndexKind::Production); break;
    case MODE_INSTALL: g_returnValue = install(); break;
    case MODE_LIST: listLocal(); break;
    case MODE_LIST_NB: listServer(IndexKind::NightlyBuilds); break;
    case MODE_LIST_PROD: listServer(IndexKind::Production); break;
    case MODE_LAST: last(); break;
    default:
        if (g_option.webcontrol) {
            // A service manager's stop ends the service as "stop" does.
            std::signal(SIGINT, termSignalHandler);
            std::signal(SIGTERM, termSignalHandler);
            g_returnValue = runWebControl();
        } else {
            usage(g_argv0);
        }
        break;
    }
    tr_UpdaterRelease();
    // A value of -1 reaches the shell as status 255, the same as the early failures above.
    return g_returnValue;
}
