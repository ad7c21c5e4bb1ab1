// Archives for the updater tests, over the shared test support: temp
// directories, files and processes.
#ifndef TR_UPDATER_TEST_SUPPORT_H
#define TR_UPDATER_TEST_SUPPORT_H

#include <tr_testing/files.h>
#include <tr_testing/process.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tr_test {

using tr_testing::exists;
using tr_testing::listTree;
using tr_testing::readFile;
using tr_testing::RunResult;
using tr_testing::TempDir;
using tr_testing::writeFile;

// Runs argv (no shell) in `cwd`, standard error joined to standard output.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "");

// A real archive made with `zip -r` from `files` (relative name -> content).
void makeZip(const std::string& archive, const std::map<std::string, std::string>& files);
// An archive written by Python's zipfile, for names that `zip` refuses to store.
void makePyZip(const std::string& archive, const std::vector<std::string>& names);
void makePyZipEntries(const std::string& archive,
                      const std::vector<std::pair<std::string, std::string>>& entries);
// A bootable-looking ecosystem: boot.bin, u-boot.scr, uImage, md5.txt by md5sum, plus `extra`.
void makeEcosystem(const std::string& archive, const std::map<std::string, std::string>& extra);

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
void makeArchive(const std::string& archive, const std::vector<ArchiveEntry>& entries);
// A valid ecosystem by makeArchive: boot.bin, u-boot.scr, uImage (`imageZeros`
// zero bytes, or a small image when 0) and md5.txt, then `extra`.
void makeBootableArchive(const std::string& archive, const std::vector<ArchiveEntry>& extra,
                         uint64_t imageZeros = 0);

std::string md5Hex(const std::string& data);

} // namespace tr_test

#endif
