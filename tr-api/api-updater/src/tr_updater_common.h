// Archive names, server indexes, credentials, version order and digests
// shared by the updater's units.
#ifndef TR_UPDATER_COMMON_H
#define TR_UPDATER_COMMON_H

#include <cstddef>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tr_updater {

struct info_t {
    std::string name;
    std::string commit;
    unsigned number = 0;
};

// The archive indexes on the download server.
enum class IndexKind {
    NightlyBuilds,
    Releases,
    Production
};

// The index's path on the server, from "/" to its closing "/".
const char* indexPath(IndexKind index);

// HTTP authentication for the server; only the production index needs it.
struct Credentials {
    std::string user;
    std::string password;

    // Sent only when either part is given.
    bool given() const { return !user.empty() || !password.empty(); }
};

// Fields of a name split at every "." and "-", empty fields dropped.
std::vector<std::string> splitName(const std::string& name);
// A whole field of decimal digits that fits an unsigned.
bool parseNumber(const std::string& field, unsigned* number);
// Names of the downloaded-archive index: exactly six fields, the fourth numeric.
bool parseArchiveName(const std::string& name, info_t* info);
// The build number a server link carries (fourth field), if any.
bool linkBuildNumber(const std::string& link, unsigned* number);

// The version order: true when `a` sorts before `b`.
bool ecosystemLess(const std::string& a, const std::string& b);

std::string hexDigest(const unsigned char* digest, unsigned length);

// MD5 fed piece by piece, so that no input has to be held whole.
class Md5Digest {
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;
    bool update(const void* data, size_t size);
    // The digest as lowercase hexadecimal; false when any step failed.
    bool final(std::string* hex);

private:
    EVP_MD_CTX* m_ctx;
    bool m_ok;
};

} // namespace tr_updater

#endif
