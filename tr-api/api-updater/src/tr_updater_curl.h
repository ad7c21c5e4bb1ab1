/* HTTP(S) client for the download server: index listings and downloads with
 * progress, on the caller's thread or a thread of its own. Internal to the
 * library: applications go through tr_updater.h. */
#ifndef TR_UPDATER_CURL_H
#define TR_UPDATER_CURL_H

#include "tr_updater_common.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CUCurl {
public:
    using ProgressCallback = std::function<void(unsigned long long, unsigned long long, bool)>;
    using DoneCallback = std::function<void(bool)>;

    CUCurl();
    ~CUCurl();
    CUCurl(const CUCurl&) = delete;
    CUCurl& operator=(const CUCurl&) = delete;

    void setProgressCallback(ProgressCallback callback);
    void setDoneCallback(DoneCallback callback);

    /* Base address that the index paths are appended to. */
    void setServerAddress(const std::string& address);
    const std::string& serverAddress() const { return m_server; }
    /* Whether `url` lies on the server: scheme, host and port equal after
     * parsing, no user information, and a path below the server's path. */
    bool isOnServer(const std::string& url) const;

    /* 0 on success, 3 on any failure; a failure leaves no file at `path`. */
    int downloadFile(const std::string& url, const std::string& path, const std::string& user,
                     const std::string& password);
    int downloadFileAsync(const std::string& url, const std::string& path, const std::string& user,
                          const std::string& password);
    void stopDownloadFile();
    void wait();

    /* The archive links of an index; `*ok` tells whether the page came.
     * Failures are printed for the production index only. */
    std::vector<std::string> getList(tr_updater::IndexKind index, bool* ok,
                                     const tr_updater::Credentials& credentials);
    std::vector<std::string> getListNB(bool* ok);
    std::vector<std::string> getListRelease(bool* ok);
    std::vector<std::string> getListProduction(bool* ok, const std::string& user,
                                               const std::string& password);

    static std::string getFilenameFromUrl(const std::string& url);
    /* The href values of archive links on an HTML index page, in page order. */
    static std::vector<std::string> extractLinks(const std::string& page);

    /* Called by the transfer; public only for the C callback trampoline. */
    int onTransferInfo(unsigned long long total, unsigned long long received);

private:
    bool transfer(const std::string& url, const std::string& path,
                  const tr_updater::Credentials& credentials);

    ProgressCallback m_progress;
    DoneCallback m_done;
    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool> m_stop{false};
    std::string m_server;
};

#endif
