/*
 * Orders archive names by version and build, takes such names apart, maps index kinds to server
 * paths and computes MD5 digests as hexadecimal text. Sorting and ecosystemLess both parse names
 * into a VersionKey and compare through keyedLess, so they agree on the order. The name and link
 * parsers build on splitName and parseNumber. Both digest functions drive an Md5Digest, which
 * takes data through update and gives its result through final, remembering a failure from step to
 * step.
 */
#include "tr_updater_common.h"

#include "tr_updater.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace tr_updater {

namespace {

// Where a name stands in the version order. Names without a readable version
// sort first (by bytes), so that the newest real archive is always last; among
// one version, names without a readable build number come before numbered ones.
struct VersionKey {
    bool hasVersion = false;
    double version = 0;
    bool hasBuild = false;
    unsigned long long build = 0;
};

// Reads the numbers after the first and second "-": "a-2.5-137.zip" gives version 2.5 and build
// 137, since from_chars stops at the first character that does not belong to the number. Each
// early return hands back what was readable so far, so "a-2.5-x" has a version but no build.
VersionKey versionKey(const std::string& name)
{
    VersionKey key;
    const size_t first = name.find('-');
    if (first == std::string::npos)
        return key;
    const size_t second = name.find('-', first + 1);
    const char* begin = name.data() + first + 1;
    const char* end = second == std::string::npos ? name.data() + name.size() : name.data() + second;
    double version = 0;
    auto parsed = std::from_chars(begin, end, version);
    // from_chars also accepts "inf" and "nan"; a NaN compares false both ways and would break the
    // strict weak ordering the sort needs.
    if (parsed.ec != std::errc() || parsed.ptr == begin || !std::isfinite(version))
        return key;
    key.hasVersion = true;
    key.version = version;
    if (second == std::string::npos)
        return key;
    const size_t third = name.find('-', second + 1);
    begin = name.data() + second + 1;
    end = third == std::string::npos ? name.data() + name.size() : name.data() + third;
    unsigned long long build = 0;
    parsed = std::from_chars(begin, end, build);
    if (parsed.ec != std::errc() || parsed.ptr == begin)
        return key;
    key.hasBuild = true;
    key.build = build;
    return key;
}

bool keyedLess(const VersionKey& ka, const std::string& a, const VersionKey& kb, const std::string& b)
{
    if (ka.hasVersion != kb.hasVersion)
        return !ka.hasVersion;
    if (!ka.hasVersion)
        return a < b;
    if (ka.version != kb.version)
        return ka.version < kb.version;
    if (ka.hasBuild != kb.hasBuild)
        return !ka.hasBuild;
    if (!ka.hasBuild)
        return a < b;
    // Equal builds are neither less nor greater, whatever the rest of the names, so such names
    // keep their input order under the stable sort.
    return ka.build < kb.build;
}

} // namespace

const char* indexPath(IndexKind index)
{
    switch (index) {
    case IndexKind::NightlyBuilds: return TR_UPDATER_NB_PATH;
    case IndexKind::Releases: return TR_UPDATER_RELEASE_PATH;
    case IndexKind::Production: return TR_UPDATER_PRODUCTION_PATH;
    }
    return TR_UPDATER_NB_PATH;
}

std::vector<std::string> splitName(const std::string& name)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // Runs one step past the last character so that the final field is closed too: "a--b.zip"
    // gives "a", "b" and "zip".
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.' || name[i] == '-') {
            if (i > start)
                fields.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

bool parseNumber(const std::string& field, unsigned* number)
{
    // The digits are checked first because from_chars would take 12 from "12a"; empty needs its
    // own test since all_of holds for no characters.
    if (field.empty() ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto parsed = std::from_chars(field.data(), field.data() + field.size(), *number);
    return parsed.ec == std::errc();
}

bool parseArchiveName(const std::string& name, info_t* info)
{
    const std::vector<std::string> fields = splitName(name);
    unsigned number = 0;
    // `info` is touched only after these checks pass. "a-b-c-12-d.zip" has the six fields a, b, c,
    // 12, d and zip, giving number 12 and commit "d".
    if (fields.size() != 6 || !parseNumber(fields[3], &number))
        return false;
    info->name = name;
    info->commit = fields[4];
    info->number = number;
    return true;
}

bool linkBuildNumber(const std::string& link, unsigned* number)
{
    const std::vector<std::string> fields = splitName(link);
    return fields.size() > 3 && parseNumber(fields[3], number);
}

bool ecosystemLess(const std::string& a, const std::string& b)
{
    return keyedLess(versionKey(a), a, versionKey(b), b);
}

std::string hexDigest(const unsigned char* digest, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

Md5Digest::Md5Digest() : m_ctx(EVP_MD_CTX_new())
{
    m_ok = m_ctx && EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) == 1;
}

Md5Digest::~Md5Digest()
{
    EVP_MD_CTX_free(m_ctx);
}

bool Md5Digest::update(const void* data, size_t size)
{
    // Once a step has failed, m_ok stays false and later data is not fed in, so testing the result
    // of final alone is enough.
    m_ok = m_ok && EVP_DigestUpdate(m_ctx, data, size) == 1;
    return m_ok;
}

bool Md5Digest::final(std::string* hex)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_ctx, digest, &length) != 1)
        return false;
    *hex = hexDigest(digest, length);
    return true;
}

} // namespace tr_updater

int tr_sortEcosystemFiles(std::vector<std::string>& files)
{
    // Each key is parsed once here rather than in every comparison. The strings are moved out of
    // `files` and must all be moved back below.
    std::vector<std::pair<tr_updater::VersionKey, std::string>> keyed;
    keyed.reserve(files.size());
    for (std::string& file : files)
        keyed.emplace_back(tr_updater::versionKey(file), std::move(file));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        return tr_updater::keyedLess(x.first, x.second, y.first, y.second);
    });
    for (size_t i = 0; i < files.size(); ++i)
        files[i] = std::move(keyed[i].second);
    return TR_UPDATER_OK;
}

int tr_UpdaterGetMD5(std::string path, std::string* hex)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return TR_UPDATER_OPEN_FAILED;
    tr_updater::Md5Digest digest;
    bool ok = true;
    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    while (ok) {
        ssize_t n = ::read(fd, buffer.get(), 1 << 16);
        if (n == 0)
            break;
        // A read error makes n negative and ends the loop with ok false, so no digest is made of
        // half a file.
        ok = n > 0 && digest.update(buffer.get(), static_cast<size_t>(n));
    }
    ::close(fd);
    // A directory or an unreadable file cannot be opened for reading as a file.
    if (!ok || !digest.final(hex))
        return TR_UPDATER_OPEN_FAILED;
    return TR_UPDATER_OK;
}

int tr_UpdaterGetMD5(const std::vector<unsigned char>& data, std::string* hex)
{
    tr_updater::Md5Digest digest;
    if (!digest.update(data.data(), data.size()) || !digest.final(hex))
        return TR_UPDATER_INVALID_ARCHIVE;
    return TR_UPDATER_OK;
}
