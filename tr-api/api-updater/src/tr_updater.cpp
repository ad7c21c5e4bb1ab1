#include "tr_updater.h"

#include "tr_updater_common.h"
#include "tr_updater_curl.h"
#include "tr_updater_fs.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tr_updater;

namespace {

const std::string kDownloadDir = TR_UPDATER_DOWNLOAD_DIR;
const std::string kInstallDir = TR_UPDATER_INSTALL_DIR;
const std::string kUpdaterMarker = "/bin/updater";
const int kHeldSignals[] = {SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

// Declared before g_curl: its download thread reports through them until the
// object is destroyed.
std::mutex g_callbackMutex;
CUpdaterCallback *g_callbacks = nullptr;

std::mutex g_serverMutex;
std::string g_serverAddress = CUCurl().serverAddress();

std::mutex g_indexMutex;
std::vector<std::pair<std::string, info_t>> g_downloadedFiles;

std::vector<std::string> g_dirs;
FilePairs g_files;
std::vector<std::string> g_files_for_delete;

// One client for the life of the process, so that the lock-free stop can
// never reach a destroyed object.
std::mutex g_curlMutex;
CUCurl g_curl;

std::string serverAddress()
{
    std::lock_guard<std::mutex> lock(g_serverMutex);
    return g_serverAddress;
}

template <typename Call>
void notify(Call call)
{
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    if (g_callbacks)
        call(*g_callbacks);
}

int startDownload(const std::string &url, const std::string &user, const std::string &password,
                  bool async)
{
    const std::string name = CUCurl::getFilenameFromUrl(url);
    const std::string path = kDownloadDir + "/" + name;
    auto progress = [name](unsigned long long received, unsigned long long total, bool stop) {
        notify([&](CUpdaterCallback &cb) { cb.downloadProgress(name, received, total, stop); });
    };
    if (!async) {
        CUCurl curl;
        curl.setProgressCallback(progress);
        return curl.downloadFile(url, path, user, password);
    }
    std::lock_guard<std::mutex> lock(g_curlMutex);
    g_curl.stopDownloadFile();
    g_curl.wait();
    g_curl.setProgressCallback(progress);
    g_curl.setDoneCallback([name](bool ok) {
        notify([&](CUpdaterCallback &cb) { cb.downloadDone(name, ok); });
    });
    return g_curl.downloadFileAsync(url, path, user, password);
}

int downloadByNumber(unsigned number, bool production, const std::string &user,
                     const std::string &password, bool async)
{
    CUCurl lister;
    lister.setServerAddress(serverAddress());
    bool ok = false;
    const std::vector<std::string> links =
        production ? lister.getListProduction(&ok, user, password) : lister.getListNB(&ok);
    if (!ok)
        return TR_UPDATER_LIST_FAILED;
    for (const std::string &link : links) {
        unsigned linkNumber = 0;
        if (!linkBuildNumber(link, &linkNumber) || linkNumber != number)
            continue;
        const std::string url = lister.serverAddress() +
                                (production ? TR_UPDATER_PRODUCTION_PATH : TR_UPDATER_NB_PATH) + link;
        return production ? startDownload(url, user, password, async)
                          : startDownload(url, "", "", async);
    }
    return TR_UPDATER_NOT_FOUND;
}

int fetchList(std::vector<std::string> &files, int which, const std::string &user,
              const std::string &password)
{
    files.clear();
    CUCurl lister;
    lister.setServerAddress(serverAddress());
    bool ok = false;
    files = which == 0   ? lister.getListNB(&ok)
            : which == 1 ? lister.getListRelease(&ok)
                         : lister.getListProduction(&ok, user, password);
    if (!ok)
        return TR_UPDATER_LIST_FAILED;
    tr_sortEcosystemFiles(files);
    return TR_UPDATER_OK;
}

void ignoreSignal(int) {}

void exitOnSignal(int) { _exit(0); }

void setHeldSignals(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kHeldSignals)
        sigaction(signal, &action, nullptr);
}

int exitStatus(int status)
{
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The staging path lies in a world-writable directory: whatever is found
// there is removed without following links, and the directory is made anew,
// private to this process's user, so nobody else can swap or fill it.
bool prepareStaging(const std::string &staging)
{
    struct stat st;
    if (::lstat(staging.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            removeDirectory(staging);
        else
            ::unlink(staging.c_str());
    }
    if (::mkdir(staging.c_str(), 0700) != 0)
        return false;
    return ::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool syncFile(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Puts `source` at `target` through a complete copy beside it and a rename, so
// `target` is never seen half-written. Returns the failing step's message.
const char *replaceAtomically(const std::string &source, const std::string &target)
{
    const std::string copy = target + ".tmp";
    if (!copyFile(source, copy) || !syncFile(copy)) {
        ::unlink(copy.c_str());
        return "Error copying new executable\n";
    }
    if (::chmod(copy.c_str(), 0755) != 0)
        return "Error setting permissions\n";
    if (::rename(copy.c_str(), target.c_str()) != 0)
        return "Error replacing executable\n";
    return nullptr;
}

bool replace_self(const std::string &source)
{
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec) {
        std::fputs("Error getting executable path\n", stderr);
        return false;
    }
    if (const char *error = replaceAtomically(source, self.string())) {
        std::fputs(error, stderr);
        return false;
    }
    return true;
}

// The running executable is replaced only when it is the one being installed;
// another program using this library keeps its own file.
bool installUpdater(const std::string &source, const std::string &destination)
{
    std::error_code selfError, targetError;
    const fs::path self = fs::canonical("/proc/self/exe", selfError);
    const fs::path target = fs::weakly_canonical(destination, targetError);
    if (!selfError && !targetError && self != target) {
        if (const char *error = replaceAtomically(source, destination)) {
            std::fputs(error, stderr);
            return false;
        }
        return true;
    }
    return replace_self(source);
}

// Files that no archive brings and that must outlive every install: the
// administrator's credentials file and the running executable.
void keepLocalFiles(std::vector<std::string> &toDelete)
{
    std::error_code selfError;
    const fs::path self = fs::canonical("/proc/self/exe", selfError);
    auto keep = [&](const std::string &path) {
        if (path == TR_UPDATER_CREDENTIALS_FILE)
            return true;
        std::error_code ec;
        const fs::path target = fs::canonical(path, ec);
        return !selfError && !ec && target == self;
    };
    toDelete.erase(std::remove_if(toDelete.begin(), toDelete.end(), keep), toDelete.end());
}

bool copyEcosystem()
{
    const unsigned long long total = g_dirs.size() + g_files.size();
    unsigned long long counter = 1;
    bool ok = true;
    for (const std::string &dir : g_dirs) {
        createDirTree(dir);
        notify([&](CUpdaterCallback &cb) { cb.installProgress(counter, total, dir.c_str()); });
        ++counter;
    }
    for (const auto &file : g_files) {
        if (endsWith(file.first, kUpdaterMarker))
            continue;
        if (!copyFile(file.first, file.second))
            ok = false;
        notify([&](CUpdaterCallback &cb) { cb.installProgress(counter, total, file.second.c_str()); });
        ++counter;
    }
    return ok;
}

} // namespace

int tr_UpdaterInit()
{
    createDirTree(kDownloadDir);
    struct stat st;
    if (::stat(kDownloadDir.c_str(), &st) == 0)
        ::chmod(kDownloadDir.c_str(), (st.st_mode & 07777) | S_IRWXU | S_IRWXG);
    return tr_UpdaterGetDownloadedFiles();
}

int tr_UpdaterRelease()
{
    g_curl.stopDownloadFile();
    std::lock_guard<std::mutex> lock(g_curlMutex);
    g_curl.wait();
    return TR_UPDATER_OK;
}

int tr_UpdaterSetCallback(CUpdaterCallback *callback)
{
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    g_callbacks = callback;
    return TR_UPDATER_OK;
}

int tr_UpdaterRemoveCallback() { return tr_UpdaterSetCallback(nullptr); }

int tr_UpdaterSetServerAddress(const std::string &address)
{
    CUCurl probe;
    probe.setServerAddress(address);
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_serverAddress = probe.serverAddress();
    return TR_UPDATER_OK;
}

std::string tr_UpdaterGetServerAddress() { return serverAddress(); }

int tr_UpdaterGetNBAvailableFilesList(std::vector<std::string> &files)
{
    return fetchList(files, 0, "", "");
}

int tr_UpdaterGetReleaseAvailableFilesList(std::vector<std::string> &files)
{
    return fetchList(files, 1, "", "");
}

int tr_UpdaterGetProductionAvailableFilesList(std::vector<std::string> &files,
                                              const std::string &user, const std::string &password)
{
    return fetchList(files, 2, user, password);
}

int tr_UpdaterDownloadFile(std::string url, const std::string &user, const std::string &password)
{
    return startDownload(url, user, password, false);
}

int tr_UpdaterDownloadFileAsync(std::string url, const std::string &user,
                                const std::string &password)
{
    return startDownload(url, user, password, true);
}

int tr_UpdaterDownloadNBFile(unsigned number) { return downloadByNumber(number, false, "", "", false); }

int tr_UpdaterDownloadNBFileAsync(unsigned number)
{
    return downloadByNumber(number, false, "", "", true);
}

int tr_UpdaterDownloadProductionFile(unsigned number, const std::string &user,
                                     const std::string &password)
{
    return downloadByNumber(number, true, user, password, false);
}

int tr_UpdaterDownloadProductionFileAsync(unsigned number, const std::string &user,
                                          const std::string &password)
{
    return downloadByNumber(number, true, user, password, true);
}

int tr_UpdaterWaitDownloadFile()
{
    std::lock_guard<std::mutex> lock(g_curlMutex);
    g_curl.wait();
    return TR_UPDATER_OK;
}

int tr_UpdaterStopDownloadFile()
{
    g_curl.stopDownloadFile();
    return TR_UPDATER_OK;
}

int tr_UpdaterGetDownloadedFiles()
{
    std::vector<std::pair<std::string, info_t>> index;
    if (DIR *d = ::opendir(kDownloadDir.c_str())) {
        while (struct dirent *entry = ::readdir(d)) {
            info_t info;
            if (parseArchiveName(entry->d_name, &info))
                index.emplace_back(entry->d_name, info);
        }
        ::closedir(d);
    }
    std::lock_guard<std::mutex> lock(g_indexMutex);
    g_downloadedFiles = std::move(index);
    return TR_UPDATER_OK;
}

int tr_UpdaterGetDownloadedCount(unsigned *count)
{
    std::lock_guard<std::mutex> lock(g_indexMutex);
    *count = static_cast<unsigned>(g_downloadedFiles.size());
    return TR_UPDATER_OK;
}

int tr_UpdaterGetDownloadedFile(unsigned index, std::string *name, unsigned *number,
                                std::string *commit)
{
    name->clear();
    *number = 0;
    commit->clear();
    std::lock_guard<std::mutex> lock(g_indexMutex);
    if (index >= g_downloadedFiles.size())
        return TR_UPDATER_INDEX_OUT_OF_RANGE;
    const info_t &info = g_downloadedFiles[index].second;
    *name = info.name;
    *number = info.number;
    *commit = info.commit;
    return TR_UPDATER_OK;
}

int tr_UpdaterGetDownloadedFilesList(std::vector<std::string> &files)
{
    files.clear();
    {
        std::lock_guard<std::mutex> lock(g_indexMutex);
        for (const auto &entry : g_downloadedFiles)
            files.push_back(entry.first);
    }
    std::sort(files.begin(), files.end());
    return TR_UPDATER_OK;
}

int tr_UpdaterIsValidDownloadedFile(std::string name, bool *valid)
{
    *valid = false;
    if (name.find('/') != std::string::npos)
        return TR_UPDATER_OK;
    const std::string archive = kDownloadDir + "/" + name;
    std::string sums = readFileFromZip(archive, "md5.txt");
    if (sums.empty())
        return TR_UPDATER_OK;
    sums.erase(std::remove(sums.begin(), sums.end(), ' '), sums.end());
    for (const char *entry : {"boot.bin", "u-boot.scr", "uImage"}) {
        const std::vector<unsigned char> content = readFileFromZipBytes(archive, entry);
        std::string hex;
        if (content.empty() || tr_UpdaterGetMD5(content, &hex) != TR_UPDATER_OK)
            return TR_UPDATER_OK;
        if (sums.find(hex + entry) == std::string::npos)
            return TR_UPDATER_OK;
    }
    *valid = true;
    return TR_UPDATER_OK;
}

int tr_UpdaterUpdateBoardEcosystem(std::string name, bool stopServices)
{
    bool valid = false;
    tr_UpdaterIsValidDownloadedFile(name, &valid);
    if (!valid)
        return TR_UPDATER_INVALID_ARCHIVE;

    const std::string staging = TR_UPDATER_STAGING_PREFIX + name;
    if (!prepareStaging(staging))
        return TR_UPDATER_STAGING_FAILED;
    const int unzipped = unzip(kDownloadDir + "/" + name, staging,
                               [](unsigned long long current, unsigned long long total,
                                  const char *entry) {
                                   notify([&](CUpdaterCallback &cb) {
                                       cb.unzipProgress(current, total, entry);
                                   });
                               });
    if (unzipped != TR_UPDATER_OK)
        return unzipped;

    setHeldSignals(ignoreSignal);
    char command[256];
    std::snprintf(command, sizeof command, "mount -o rw,remount  %s 2>/dev/null", kInstallDir.c_str());
    const int mounted = exitStatus(std::system(command));
    const int reloaded = exitStatus(std::system("systemctl daemon-reload"));
    if (mounted != 0 || reloaded != 0) {
        setHeldSignals(exitOnSignal);
        std::fprintf(stderr, "Error re-mount %d\n", mounted);
        return TR_UPDATER_REMOUNT_FAILED;
    }
    if (stopServices) {
        std::system("systemctl stop trelvik_e3_controller.service");
        std::system("systemctl stop trelvik_nginx.service");
        ::sleep(1);
    }

    createDirTree(kInstallDir);
    g_dirs.clear();
    g_files.clear();
    g_files_for_delete.clear();
    listdir(staging, "", 0, g_dirs, g_files);
    listdirForDelete(kInstallDir, "", 0, g_files, g_files_for_delete);
    keepLocalFiles(g_files_for_delete);

    bool copied = copyEcosystem();
    for (const auto &file : g_files) {
        if (endsWith(file.first, kUpdaterMarker)) {
            installUpdater(file.first, file.second);
            break;
        }
    }
    deleteFiles(g_files_for_delete);
    deleteEmptyFolders(kInstallDir);
    setHeldSignals(exitOnSignal);

    if (!copied)
        return TR_UPDATER_COPY_FAILED;
    notify([&](CUpdaterCallback &cb) { cb.installDone(name, true); });
    return TR_UPDATER_OK;
}
