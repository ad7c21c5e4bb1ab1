// Temp directories, files, processes and archives for the updater tests.
#ifndef TR_UPDATER_TEST_SUPPORT_H
#define TR_UPDATER_TEST_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tr_test {

class TempDir {
public:
    explicit TempDir(const std::string &base = "/tmp");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void writeFile(const std::string &path, const std::string &content);
std::string readFile(const std::string &path);
bool exists(const std::string &path);
// Every path below `root`, relative, sorted.
std::vector<std::string> listTree(const std::string &root);

struct RunResult {
    int status = -1;
    std::string out;
    // The largest resident size of the process or any descendant it waited
    // for, in KiB.
    long peakKb = 0;
};
// Runs argv (no shell), standard error joined to standard output.
RunResult run(const std::vector<std::string> &argv, const std::string &cwd = "");

// A real archive made with `zip -r` from `files` (relative name -> content).
void makeZip(const std::string &archive, const std::map<std::string, std::string> &files);
// An archive written by Python's zipfile, for names that `zip` refuses to store.
void makePyZip(const std::string &archive, const std::vector<std::string> &names);
void makePyZipEntries(const std::string &archive,
                      const std::vector<std::pair<std::string, std::string>> &entries);
// A bootable-looking ecosystem: boot.bin, u-boot.scr, uImage, md5.txt by md5sum, plus `extra`.
void makeEcosystem(const std::string &archive, const std::map<std::string, std::string> &extra);

// An entry written by libzip, deflated, in the order given.
struct ArchiveEntry {
    std::string name;
    std::string content;
    // When non-zero the content is that many zero bytes, generated while the
    // archive is written: a large entry costs neither memory nor disk.
    uint64_t zeros = 0;
    // Stored as a symbolic link to `content`.
    bool symlink = false;
};
void makeArchive(const std::string &archive, const std::vector<ArchiveEntry> &entries);
// A valid ecosystem by makeArchive: boot.bin, u-boot.scr, uImage (`imageZeros`
// zero bytes, or a small image when 0) and md5.txt, then `extra`.
void makeBootableArchive(const std::string &archive, const std::vector<ArchiveEntry> &extra,
                         uint64_t imageZeros = 0);

std::string md5Hex(const std::string &data);

} // namespace tr_test

#endif
