#include "tr_updater_curl.h"

#include "tr_updater.h"
#include "tr_updater_fs.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <regex>
#include <unistd.h>

#ifndef TR_UPDATER_DEFAULT_SERVER
#define TR_UPDATER_DEFAULT_SERVER "https://downloads.trelvik.example"
#endif

using tr_updater::Credentials;
using tr_updater::IndexKind;

namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr curl_off_t kProgressThreshold = 205;
// Fewer, larger writes than libcurl's 16 KiB default on fast links.
constexpr long kReceiveBuffer = 256 * 1024;
// An index page is a few kilobytes; a server sending more is not one.
constexpr size_t kMaxIndexPage = 16 * 1024 * 1024;
// std::regex recurses per character; no sane link tag comes near this.
constexpr size_t kMaxLinkTag = 16 * 1024;
constexpr size_t kMaxUrl = 4096;
// Neither downloads nor listings may leave HTTP(S): a URL from a front end
// must not read local files or reach other protocols.
constexpr const char* kProtocols = "http,https";

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

CURL* newHandle()
{
    // curl_global_init is not thread-safe; a function-local static runs it once.
    static CurlInit init;
    return curl_easy_init();
}

void setCommon(CURL* curl, const std::string& url, const Credentials& credentials)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (credentials.given()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
        curl_easy_setopt(curl, CURLOPT_USERNAME, credentials.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials.password.c_str());
    }
}

size_t writeToFile(char* data, size_t size, size_t count, void* context)
{
    const size_t total = size * count;
    return std::fwrite(data, 1, total, static_cast<FILE*>(context));
}

size_t writeToString(char* data, size_t size, size_t count, void* context)
{
    auto* page = static_cast<std::string*>(context);
    const size_t total = size * count;
    if (page->size() + total > kMaxIndexPage)
        return 0;
    try {
        page->append(data, total);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return total;
}

int transferInfo(void* context, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
{
    return static_cast<CUCurl*>(context)->onTransferInfo(static_cast<unsigned long long>(total),
                                                         static_cast<unsigned long long>(received));
}

std::string trimServer(std::string address)
{
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    return address;
}

bool startsWithNoCase(const std::string& text, size_t pos, const char* word)
{
    for (size_t i = 0; word[i]; ++i) {
        if (pos + i >= text.size() || std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i])
            return false;
    }
    return true;
}

// A URL as libcurl itself will read it when fetching: comparing these parts,
// not the text, leaves no gap between what is checked and what is fetched.
struct UrlParts {
    std::string scheme, host, port, path;
};

bool urlPart(CURLU* url, CURLUPart part, unsigned flags, std::string* out)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return false;
    *out = text;
    curl_free(text);
    return true;
}

std::string lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool parseUrl(const std::string& text, UrlParts* parts)
{
    if (text.size() > kMaxUrl)
        return false;
    CURLU* url = curl_url();
    if (!url)
        return false;
    std::string ignored;
    // User information of any kind is refused: it only serves to disguise
    // the host ("https://server@elsewhere/").
    const bool ok =
        curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        !urlPart(url, CURLUPART_USER, 0, &ignored) && !urlPart(url, CURLUPART_PASSWORD, 0, &ignored) &&
        !urlPart(url, CURLUPART_OPTIONS, 0, &ignored) && urlPart(url, CURLUPART_SCHEME, 0, &parts->scheme) &&
        urlPart(url, CURLUPART_HOST, 0, &parts->host) &&
        urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT, &parts->port) &&
        urlPart(url, CURLUPART_PATH, CURLU_URLDECODE, &parts->path);
    curl_url_cleanup(url);
    parts->scheme = lowered(parts->scheme);
    parts->host = lowered(parts->host);
    return ok;
}

} // namespace

CUCurl::CUCurl() : m_server(trimServer(TR_UPDATER_DEFAULT_SERVER)) {}

CUCurl::~CUCurl()
{
    stopDownloadFile();
    wait();
}

void CUCurl::setProgressCallback(ProgressCallback callback)
{
    m_progress = std::move(callback);
}

void CUCurl::setDoneCallback(DoneCallback callback)
{
    m_done = std::move(callback);
}

void CUCurl::setServerAddress(const std::string& address)
{
    m_server = trimServer(address);
}

bool CUCurl::isOnServer(const std::string& url) const
{
    UrlParts server, candidate;
    if (!parseUrl(m_server, &server) || !parseUrl(url, &candidate))
        return false;
    std::string folder = server.path;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    // What follows the folder is checked decoded: "%2e%2e" climbs out as well
    // once the server decodes it.
    return candidate.scheme == server.scheme && candidate.host == server.host &&
           candidate.port == server.port && candidate.path.compare(0, folder.size(), folder) == 0 &&
           tr_updater::isSafeEntryName(candidate.path.substr(folder.size()));
}

int CUCurl::onTransferInfo(unsigned long long total, unsigned long long received)
{
    const bool stop = m_stop.load();
    if (total >= static_cast<unsigned long long>(kProgressThreshold) && m_progress)
        m_progress(received, total, stop);
    return stop ? 1 : 0;
}

// The archive is written beside its final name and renamed into place only when
// complete, so an interrupted download never shows as an archive and never
// destroys a good copy already there.
bool CUCurl::transfer(const std::string& url, const std::string& path, const Credentials& credentials)
{
    // A path naming a directory ("", "." or ".." as the last part) is no file.
    const std::string last = path.substr(path.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..")
        return false;
    CURL* curl = newHandle();
    if (!curl)
        return false;
    const std::string partial = path + ".part";
    // O_NOFOLLOW: a link planted under the partial name redirects nothing.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!file) {
        if (fd >= 0)
            ::close(fd);
        curl_easy_cleanup(curl);
        return false;
    }
    setCommon(curl, url, credentials);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    const bool closed = std::fclose(file) == 0;

    const bool ok =
        result == CURLE_OK && status == 200 && closed && std::rename(partial.c_str(), path.c_str()) == 0;
    if (!ok)
        std::remove(partial.c_str());
    return ok;
}

int CUCurl::downloadFile(const std::string& url, const std::string& path, const std::string& user,
                         const std::string& password)
{
    return transfer(url, path, Credentials{user, password}) ? TR_UPDATER_OK : TR_UPDATER_DOWNLOAD_FAILED;
}

int CUCurl::downloadFileAsync(const std::string& url, const std::string& path, const std::string& user,
                              const std::string& password)
{
    stopDownloadFile();
    wait();
    m_stop = false;
    const Credentials credentials{user, password};
    m_thread = std::make_unique<std::thread>([this, url, path, credentials] {
        const bool ok = transfer(url, path, credentials);
        if (m_done)
            m_done(ok);
    });
    return TR_UPDATER_OK;
}

void CUCurl::stopDownloadFile()
{
    m_stop = true;
}

void CUCurl::wait()
{
    if (m_thread) {
        if (m_thread->joinable())
            m_thread->join();
        m_thread.reset();
    }
}

std::vector<std::string> CUCurl::getList(IndexKind index, bool* ok, const Credentials& credentials)
{
    *ok = false;
    CURL* curl = newHandle();
    if (!curl)
        return {};
    const bool verbose = index == IndexKind::Production;
    std::string page;
    setCommon(curl, m_server + tr_updater::indexPath(index), credentials);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    if (result != CURLE_OK) {
        if (verbose)
            std::cerr << "CURL error: " << curl_easy_strerror(result) << "\n";
        return {};
    }
    // An error page is no index, whatever links it holds.
    if (status != 200) {
        if (verbose && status == 401)
            std::cerr << "Authorization failed (HTTP 401)\n";
        else if (verbose)
            std::cerr << "HTTP error: " << status << "\n";
        return {};
    }
    *ok = true;
    return extractLinks(page);
}

std::vector<std::string> CUCurl::getListNB(bool* ok)
{
    return getList(IndexKind::NightlyBuilds, ok, Credentials{});
}

std::vector<std::string> CUCurl::getListRelease(bool* ok)
{
    return getList(IndexKind::Releases, ok, Credentials{});
}

std::vector<std::string> CUCurl::getListProduction(bool* ok, const std::string& user,
                                                   const std::string& password)
{
    return getList(IndexKind::Production, ok, Credentials{user, password});
}

std::string CUCurl::getFilenameFromUrl(const std::string& url)
{
    static const std::regex pattern("([^/?#]+)(?:[?#].*)?$", std::regex::ECMAScript);
    if (url.size() > kMaxUrl)
        return {};
    std::smatch match;
    if (!std::regex_search(url, match, pattern))
        return {};
    return match[1].str();
}

// Every match of the link pattern starts at "<a"; each candidate is matched on
// its own window (the tag up to its closing quote), which keeps the regex's
// recursion bounded on large pages and gives the same matches as one search
// over the whole page.
std::vector<std::string> CUCurl::extractLinks(const std::string& page)
{
    static const std::regex pattern("<a\\s+(?:[^>]*?\\s+)?href=\"([^\"]*\\.(zip|tar\\.gz)[^\"]*)\"",
                                    std::regex::ECMAScript | std::regex::icase);
    std::vector<std::string> links;
    size_t pos = 0;
    while ((pos = page.find('<', pos)) != std::string::npos) {
        if (!startsWithNoCase(page, pos, "<a")) {
            ++pos;
            continue;
        }
        const size_t tagEnd = page.find('>', pos);
        const size_t quote = tagEnd == std::string::npos ? std::string::npos : page.find('"', tagEnd);
        const size_t windowEnd = quote == std::string::npos ? page.size() : quote + 1;
        if (windowEnd - pos > kMaxLinkTag) {
            ++pos;
            continue;
        }
        std::smatch match;
        const auto begin = page.begin() + static_cast<std::ptrdiff_t>(pos);
        const auto end = page.begin() + static_cast<std::ptrdiff_t>(windowEnd);
        if (std::regex_search(begin, end, match, pattern, std::regex_constants::match_continuous)) {
            links.push_back(match[1].str());
            pos += static_cast<size_t>(match.length(0));
        } else {
            ++pos;
        }
    }
    return links;
}
