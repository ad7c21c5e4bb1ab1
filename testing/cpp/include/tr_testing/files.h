// Temporary directories and whole-file helpers for tests.
// Lifetime: a TempDir owns its directory and removes it, with everything
// below, when it goes. Nothing here keeps state between calls; the helpers
// may be called from any thread.
#ifndef TR_TESTING_FILES_H
#define TR_TESTING_FILES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tr_testing {

class TempDir {
public:
    // A new directory, mode 0700, under `base`, or under $TMPDIR (/tmp when
    // unset) when `base` is empty. Throws std::runtime_error when it cannot
    // be made.
    explicit TempDir(const std::string& base = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // `name` below the directory (need not exist).
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Writes a whole file, creating missing parent directories. Throws
// std::runtime_error when it cannot.
void writeFile(const std::string& path, std::string_view content);
void writeFile(const std::string& path, const std::vector<uint8_t>& content);
// A whole file. Throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);
std::vector<uint8_t> readBytes(const std::string& path);
// Whether something, even a dangling link, stands at `path`.
bool exists(const std::string& path);
// Every path below `root`, relative to it, sorted; links are not followed.
// Empty when `root` is missing.
std::vector<std::string> listTree(const std::string& root);
// How many descriptors this process has open now (leak checks compare two
// counts; the listing's own descriptor is in both).
int openDescriptors();

} // namespace tr_testing

#endif
