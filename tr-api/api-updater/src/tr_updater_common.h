// Archive names, version order and digests shared by the updater's units.
#ifndef TR_UPDATER_COMMON_H
#define TR_UPDATER_COMMON_H

#include <string>
#include <vector>

namespace tr_updater {

struct info_t {
    std::string name;
    std::string commit;
    unsigned number = 0;
};

// Fields of a name split at every "." and "-", empty fields dropped.
std::vector<std::string> splitName(const std::string &name);
// A whole field of decimal digits that fits an unsigned.
bool parseNumber(const std::string &field, unsigned *number);
// Names of the downloaded-archive index: exactly six fields, the fourth numeric.
bool parseArchiveName(const std::string &name, info_t *info);
// The build number a server link carries (fourth field), if any.
bool linkBuildNumber(const std::string &link, unsigned *number);

// The version order: true when `a` sorts before `b`.
bool ecosystemLess(const std::string &a, const std::string &b);

std::string hexDigest(const unsigned char *digest, unsigned length);

} // namespace tr_updater

#endif
