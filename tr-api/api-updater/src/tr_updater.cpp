#include "tr_updater.h"

#include "tr_diag.h"
#include "tr_updater_common.h"
#include "tr_updater_curl.h"
#include "tr_updater_fs.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <link.h>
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
const Credentials kNoCredentials;
// One line per file of a few files: far below this.
constexpr size_t kMaxSumsFile = 64 * 1024;

// Declared before g_curl: its download thread reports through them until the
// object is destroyed.
std::mutex g_callbackMutex;
CUpdaterCallback* g_callbacks = nullptr;

std::mutex g_serverMutex;
std::string g_serverAddress = CUCurl().serverAddress();

std::mutex g_indexMutex;
std::vector<std::pair<std::string, info_t>> g_downloadedFiles;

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

// Whether a download runs on the caller's thread, or on the client's own
// thread with its end reported to the callback.
enum class DownloadMode {
    Synchronous,
    Asynchronous
};

int startDownload(const std::string& url, const Credentials& credentials, DownloadMode mode)
{
    const std::string name = CUCurl::getFilenameFromUrl(url);
    const std::string path = kDownloadDir + "/" + name;
    auto progress = [name](unsigned long long received, unsigned long long total, bool stop) {
        notify([&](CUpdaterCallback& cb) { cb.downloadProgress(name, received, total, stop); });
    };
    if (mode == DownloadMode::Synchronous) {
        CUCurl curl;
        curl.setProgressCallback(progress);
        return curl.downloadFile(url, path, credentials.user, credentials.password);
    }
    std::lock_guard<std::mutex> lock(g_curlMutex);
    g_curl.stopDownloadFile();
    g_curl.wait();
    g_curl.setProgressCallback(progress);
    g_curl.setDoneCallback(
        [name](bool ok) { notify([&](CUpdaterCallback& cb) { cb.downloadDone(name, ok); }); });
    return g_curl.downloadFileAsync(url, path, credentials.user, credentials.password);
}

// The credentials serve both the index and the archive.
int downloadByNumber(IndexKind index, unsigned number, const Credentials& credentials, DownloadMode mode)
{
    CUCurl lister;
    lister.setServerAddress(serverAddress());
    bool ok = false;
    const std::vector<std::string> links = lister.getList(index, &ok, credentials);
    if (!ok)
        return TR_UPDATER_LIST_FAILED;
    for (const std::string& link : links) {
        unsigned linkNumber = 0;
        if (!linkBuildNumber(link, &linkNumber) || linkNumber != number)
            continue;
        return startDownload(lister.serverAddress() + indexPath(index) + link, credentials, mode);
    }
    return TR_UPDATER_NOT_FOUND;
}

int fetchList(IndexKind index, const Credentials& credentials, std::vector<std::string>& files)
{
    files.clear();
    CUCurl lister;
    lister.setServerAddress(serverAddress());
    bool ok = false;
    files = lister.getList(index, &ok, credentials);
    if (!ok)
        return TR_UPDATER_LIST_FAILED;
    tr_sortEcosystemFiles(files);
    return TR_UPDATER_OK;
}

void ignoreSignal(int) {}

void exitOnSignal(int)
{
    _exit(0);
}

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

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The staging path lies in a world-writable directory: whatever is found
// there is removed without following links, and the directory is made anew,
// private to this process's user, so nobody else can swap or fill it.
bool prepareStaging(const std::string& staging)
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

bool syncFile(const std::string& path)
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
const char* replaceAtomically(const std::string& source, const std::string& target)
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

bool replace_self(const std::string& source)
{
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec) {
        std::fputs("Error getting executable path\n", stderr);
        return false;
    }
    if (const char* error = replaceAtomically(source, self.string())) {
        std::fputs(error, stderr);
        return false;
    }
    return true;
}

// The running executable is replaced only when it is the one being installed;
// another program using this library keeps its own file.
bool installUpdater(const std::string& source, const std::string& destination)
{
    std::error_code selfError, targetError;
    const fs::path self = fs::canonical("/proc/self/exe", selfError);
    const fs::path target = fs::weakly_canonical(destination, targetError);
    if (!selfError && !targetError && self != target) {
        if (const char* error = replaceAtomically(source, destination)) {
            std::fputs(error, stderr);
            return false;
        }
        return true;
    }
    return replace_self(source);
}

int addLoadedObject(struct dl_phdr_info* info, size_t, void* context)
{
    if (info->dlpi_name && info->dlpi_name[0] == '/') {
        std::error_code ec;
        const fs::path file = fs::canonical(info->dlpi_name, ec);
        if (!ec)
            static_cast<std::vector<fs::path>*>(context)->push_back(file);
    }
    return 0;
}

// Files that no archive brings and that must outlive every install: the
// administrator's credentials file, the running executable and the shared
// libraries it runs with (through any link naming them, as the loader finds
// them by their link names), so that the updater can always run again.
void keepLocalFiles(std::vector<std::string>& toDelete)
{
    std::vector<fs::path> running;
    std::error_code selfError;
    const fs::path self = fs::canonical("/proc/self/exe", selfError);
    if (!selfError)
        running.push_back(self);
    dl_iterate_phdr(addLoadedObject, &running);
    auto keep = [&](const std::string& path) {
        if (path == TR_UPDATER_CREDENTIALS_FILE)
            return true;
        std::error_code ec;
        const fs::path target = fs::canonical(path, ec);
        return !ec && std::find(running.begin(), running.end(), target) != running.end();
    };
    toDelete.erase(std::remove_if(toDelete.begin(), toDelete.end(), keep), toDelete.end());
}

// One install of a downloaded archive: its plan (the directories to create,
// the files to copy, the stale files to sweep) and the steps carried out on
// it. Every install plans afresh, so nothing of one is left for the next and
// two never share a plan.
class EcosystemInstall {
public:
    explicit EcosystemInstall(const std::string& name);
    // The whole install; a result code of the library.
    int run(bool stopServices);

private:
    // False when a path did not fit: the plan would miss files.
    bool planCopy();
    // The installed files that the copy does not bring, less those that stay.
    void planSweep();
    // False when some file did not reach the install tree whole.
    bool copyEcosystem();
    // The archive's updater goes in after everything else.
    void replaceUpdater();
    void sweep();

    const std::string m_name;
    const std::string m_archive;
    const std::string m_staging;
    std::vector<std::string> m_dirs;
    FilePairs m_files;
    std::vector<std::string> m_filesForDelete;
};

EcosystemInstall::EcosystemInstall(const std::string& name)
    : m_name(name), m_archive(kDownloadDir + "/" + name), m_staging(TR_UPDATER_STAGING_PREFIX + name)
{}

bool EcosystemInstall::planCopy()
{
    return listdir(m_staging, "", 0, m_dirs, m_files);
}

void EcosystemInstall::planSweep()
{
    listdirForDelete(kInstallDir, "", 0, m_files, m_filesForDelete);
    keepLocalFiles(m_filesForDelete);
}

bool EcosystemInstall::copyEcosystem()
{
    const unsigned long long total = m_dirs.size() + m_files.size();
    unsigned long long counter = 1;
    bool ok = true;
    for (const std::string& dir : m_dirs) {
        // A link where the archive has a directory would put its files
        // outside the install tree, and the sweep would then remove the link:
        // the directory is made in its place (the link's target stays).
        struct stat st;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(dir.c_str());
        createDirTree(dir);
        notify([&](CUpdaterCallback& cb) { cb.installProgress(counter, total, dir.c_str()); });
        ++counter;
    }
    for (const auto& file : m_files) {
        if (endsWith(file.first, kUpdaterMarker))
            continue;
        // Never written in place: the running updater's own libraries are
        // among the files, and one truncated under it would kill it mid-copy.
        if (!installFile(file.first, file.second)) {
            TR_ERROR("Cannot install %s: %s", file.second.c_str(), std::strerror(errno));
            ok = false;
        }
        notify([&](CUpdaterCallback& cb) { cb.installProgress(counter, total, file.second.c_str()); });
        ++counter;
    }
    return ok;
}

void EcosystemInstall::replaceUpdater()
{
    for (const auto& file : m_files) {
        if (endsWith(file.first, kUpdaterMarker)) {
            installUpdater(file.first, file.second);
            return;
        }
    }
}

void EcosystemInstall::sweep()
{
    deleteFiles(m_filesForDelete);
    deleteEmptyFolders(kInstallDir);
}

int EcosystemInstall::run(bool stopServices)
{
    bool valid = false;
    tr_UpdaterIsValidDownloadedFile(m_name, &valid);
    if (!valid)
        return TR_UPDATER_INVALID_ARCHIVE;

    if (!prepareStaging(m_staging))
        return TR_UPDATER_STAGING_FAILED;
    const int unzipped = unzip(
        m_archive, m_staging, [](unsigned long long current, unsigned long long total, const char* entry) {
            notify([&](CUpdaterCallback& cb) { cb.unzipProgress(current, total, entry); });
        });
    if (unzipped != TR_UPDATER_OK)
        return unzipped;

    // Planned before the install tree is touched: a plan that could not take
    // every file in is refused whole.
    if (!planCopy()) {
        removeDirectory(m_staging);
        return TR_UPDATER_EXTRACT_FAILED;
    }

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
    planSweep();
    const bool copied = copyEcosystem();
    replaceUpdater();
    // After a failed copy the old files may be all that works: none goes.
    if (copied)
        sweep();
    setHeldSignals(exitOnSignal);

    if (!copied)
        return TR_UPDATER_COPY_FAILED;
    notify([&](CUpdaterCallback& cb) { cb.installDone(m_name, true); });
    return TR_UPDATER_OK;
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

int tr_UpdaterSetCallback(CUpdaterCallback* callback)
{
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    g_callbacks = callback;
    return TR_UPDATER_OK;
}

int tr_UpdaterRemoveCallback()
{
    return tr_UpdaterSetCallback(nullptr);
}

int tr_UpdaterSetServerAddress(const std::string& address)
{
    CUCurl probe;
    probe.setServerAddress(address);
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_serverAddress = probe.serverAddress();
    return TR_UPDATER_OK;
}

std::string tr_UpdaterGetServerAddress()
{
    return serverAddress();
}

int tr_UpdaterGetNBAvailableFilesList(std::vector<std::string>& files)
{
    return fetchList(IndexKind::NightlyBuilds, kNoCredentials, files);
}

int tr_UpdaterGetReleaseAvailableFilesList(std::vector<std::string>& files)
{
    return fetchList(IndexKind::Releases, kNoCredentials, files);
}

int tr_UpdaterGetProductionAvailableFilesList(std::vector<std::string>& files, const std::string& user,
                                              const std::string& password)
{
    return fetchList(IndexKind::Production, Credentials{user, password}, files);
}

int tr_UpdaterDownloadFile(std::string url, const std::string& user, const std::string& password)
{
    return startDownload(url, Credentials{user, password}, DownloadMode::Synchronous);
}

int tr_UpdaterDownloadFileAsync(std::string url, const std::string& user, const std::string& password)
{
    return startDownload(url, Credentials{user, password}, DownloadMode::Asynchronous);
}

int tr_UpdaterDownloadServerFileAsync(std::string url)
{
    CUCurl checker;
    checker.setServerAddress(serverAddress());
    if (!checker.isOnServer(url))
        return TR_UPDATER_URL_REFUSED;
    return startDownload(url, kNoCredentials, DownloadMode::Asynchronous);
}

int tr_UpdaterDownloadNBFile(unsigned number)
{
    return downloadByNumber(IndexKind::NightlyBuilds, number, kNoCredentials, DownloadMode::Synchronous);
}

int tr_UpdaterDownloadNBFileAsync(unsigned number)
{
    return downloadByNumber(IndexKind::NightlyBuilds, number, kNoCredentials, DownloadMode::Asynchronous);
}

int tr_UpdaterDownloadProductionFile(unsigned number, const std::string& user, const std::string& password)
{
    return downloadByNumber(IndexKind::Production, number, Credentials{user, password},
                            DownloadMode::Synchronous);
}

int tr_UpdaterDownloadProductionFileAsync(unsigned number, const std::string& user,
                                          const std::string& password)
{
    return downloadByNumber(IndexKind::Production, number, Credentials{user, password},
                            DownloadMode::Asynchronous);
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
    if (DIR* d = ::opendir(kDownloadDir.c_str())) {
        while (struct dirent* entry = ::readdir(d)) {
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

int tr_UpdaterGetDownloadedCount(unsigned* count)
{
    std::lock_guard<std::mutex> lock(g_indexMutex);
    *count = static_cast<unsigned>(g_downloadedFiles.size());
    return TR_UPDATER_OK;
}

int tr_UpdaterGetDownloadedFile(unsigned index, std::string* name, unsigned* number, std::string* commit)
{
    name->clear();
    *number = 0;
    commit->clear();
    std::lock_guard<std::mutex> lock(g_indexMutex);
    if (index >= g_downloadedFiles.size())
        return TR_UPDATER_INDEX_OUT_OF_RANGE;
    const info_t& info = g_downloadedFiles[index].second;
    *name = info.name;
    *number = info.number;
    *commit = info.commit;
    return TR_UPDATER_OK;
}

int tr_UpdaterGetDownloadedFilesList(std::vector<std::string>& files)
{
    files.clear();
    {
        std::lock_guard<std::mutex> lock(g_indexMutex);
        for (const auto& entry : g_downloadedFiles)
            files.push_back(entry.first);
    }
    std::sort(files.begin(), files.end());
    return TR_UPDATER_OK;
}

int tr_UpdaterIsValidDownloadedFile(std::string name, bool* valid)
{
    *valid = false;
    if (name.find('/') != std::string::npos)
        return TR_UPDATER_OK;
    const std::string archive = kDownloadDir + "/" + name;
    // The digests are read as they stream by: a kernel image of any size
    // takes one block of memory, and an oversized md5.txt is no sums file.
    std::string sums;
    const bool sumsRead = streamFileFromZip(archive, "md5.txt", [&](const char* data, size_t size) {
        if (sums.size() + size > kMaxSumsFile)
            return false;
        sums.append(data, size);
        return true;
    });
    if (!sumsRead || sums.empty())
        return TR_UPDATER_OK;
    sums.erase(std::remove(sums.begin(), sums.end(), ' '), sums.end());
    for (const char* entry : {"boot.bin", "u-boot.scr", "uImage"}) {
        Md5Digest digest;
        unsigned long long length = 0;
        const bool read = streamFileFromZip(archive, entry, [&](const char* data, size_t size) {
            length += size;
            return digest.update(data, size);
        });
        std::string hex;
        if (!read || length == 0 || !digest.final(&hex))
            return TR_UPDATER_OK;
        if (sums.find(hex + entry) == std::string::npos)
            return TR_UPDATER_OK;
    }
    *valid = true;
    return TR_UPDATER_OK;
}

int tr_UpdaterUpdateBoardEcosystem(std::string name, bool stopServices)
{
    return EcosystemInstall(name).run(stopServices);
}
