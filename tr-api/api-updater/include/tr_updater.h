/* Updater library: lists, downloads, validates and installs the board's
 * ecosystem archives. Flat functions returning result codes (0 = success);
 * progress goes to one registered CUpdaterCallback. */
#ifndef TR_UPDATER_H
#define TR_UPDATER_H

#include <cstdint>
#include <string>
#include <vector>

enum tr_updater_result_t {
    TR_UPDATER_OK = 0,
    TR_UPDATER_INDEX_OUT_OF_RANGE = 2,
    TR_UPDATER_DOWNLOAD_FAILED = 3,
    TR_UPDATER_OPEN_FAILED = 4,
    TR_UPDATER_NOT_FOUND = 5,
    TR_UPDATER_INVALID_ARCHIVE = 6,
    TR_UPDATER_STAGING_FAILED = 7,
    TR_UPDATER_EXTRACT_FAILED = 8,
    TR_UPDATER_LIST_FAILED = 9,
    TR_UPDATER_REMOUNT_FAILED = 10,
    /* Some file of the archive could not be written to the install tree. */
    TR_UPDATER_COPY_FAILED = 11,
    /* The URL does not lie on the download server. */
    TR_UPDATER_URL_REFUSED = 12
};

/* Fixed places on the board. */
#define TR_UPDATER_DOWNLOAD_DIR "/home/trelvik/ecosystems"
#define TR_UPDATER_INSTALL_DIR "/opt/trelvik"
#define TR_UPDATER_STAGING_PREFIX "/tmp/"
#define TR_UPDATER_CREDENTIALS_FILE "/opt/trelvik/prod_cred.txt"

/* Index paths on the download server. */
#define TR_UPDATER_NB_PATH "/downloads/Veriv/nightly_builds/"
#define TR_UPDATER_RELEASE_PATH "/downloads/Veriv/ecosystems/"
#define TR_UPDATER_PRODUCTION_PATH "/production/ecosystem/"

/* Progress and completion reports. The library never owns the object; it is
 * called with the library's callback mutex held, so an implementation must
 * not set or remove the callback from inside. */
class CUpdaterCallback {
public:
    virtual ~CUpdaterCallback() = default;
    virtual void downloadProgress(std::string name, unsigned long long received, unsigned long long total,
                                  bool stop) = 0;
    virtual void downloadDone(std::string name, bool ok) = 0;
    virtual void unzipProgress(unsigned long long current, unsigned long long total, const char* entry) = 0;
    virtual void installProgress(unsigned long long current, unsigned long long total, const char* item) = 0;
    virtual void installDone(std::string name, bool ok)
    {
        (void)name;
        (void)ok;
    }
};

int tr_UpdaterInit();
int tr_UpdaterRelease();
int tr_UpdaterSetCallback(CUpdaterCallback* callback);
int tr_UpdaterRemoveCallback();

/* Base address of the download server, such as "https://host" (a trailing
 * "/" is dropped). Defaults to the address compiled into the library. */
int tr_UpdaterSetServerAddress(const std::string& address);
std::string tr_UpdaterGetServerAddress();

int tr_UpdaterGetNBAvailableFilesList(std::vector<std::string>& files);
int tr_UpdaterGetReleaseAvailableFilesList(std::vector<std::string>& files);
int tr_UpdaterGetProductionAvailableFilesList(std::vector<std::string>& files, const std::string& user,
                                              const std::string& password);

int tr_UpdaterDownloadFile(std::string url, const std::string& user, const std::string& password);
int tr_UpdaterDownloadFileAsync(std::string url, const std::string& user, const std::string& password);
int tr_UpdaterDownloadNBFile(unsigned number);
int tr_UpdaterDownloadNBFileAsync(unsigned number);
int tr_UpdaterDownloadProductionFile(unsigned number, const std::string& user, const std::string& password);
int tr_UpdaterDownloadProductionFileAsync(unsigned number, const std::string& user,
                                          const std::string& password);
/* As tr_UpdaterDownloadFileAsync, for URLs from an untrusted peer: only a URL
 * on the download server (same scheme, host and port, no user information, a
 * path below the server's own) is fetched; any other gives 12. */
int tr_UpdaterDownloadServerFileAsync(std::string url);
int tr_UpdaterWaitDownloadFile();
/* Lock-free: safe from a signal handler. */
int tr_UpdaterStopDownloadFile();

int tr_UpdaterGetDownloadedFiles();
int tr_UpdaterGetDownloadedCount(unsigned* count);
int tr_UpdaterGetDownloadedFile(unsigned index, std::string* name, unsigned* number, std::string* commit);
int tr_UpdaterGetDownloadedFilesList(std::vector<std::string>& files);

int tr_UpdaterIsValidDownloadedFile(std::string name, bool* valid);
int tr_UpdaterUpdateBoardEcosystem(std::string name, bool stopServices);

int tr_UpdaterGetMD5(std::string path, std::string* hex);
int tr_UpdaterGetMD5(const std::vector<unsigned char>& data, std::string* hex);

/* Ascending version order (newest last); a strict weak ordering for any names. */
int tr_sortEcosystemFiles(std::vector<std::string>& files);

int tr_UpdaterGetFreeSapce(std::string path, uint64_t* bytes);

#endif
