// File-system steps of an install: unpacking, the copy plan, stale-file
// removal and free space. Plain blocking functions without shared state.
#ifndef TR_UPDATER_FS_H
#define TR_UPDATER_FS_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tr_updater {

using UnzipProgress = std::function<void(unsigned long long, unsigned long long, const char *)>;
using FilePairs = std::vector<std::pair<std::string, std::string>>;

bool createDir(const std::string &path);
bool createDirTree(const std::string &path);
// Returns whether the whole content reached `dst`.
bool copyFile(const std::string &src, const std::string &dst);
void deleteFiles(std::vector<std::string> &files);
bool removeDirectory(const std::string &dir);
bool deleteEmptyFolders(const std::filesystem::path &dir);

// An archive entry name that stays inside the directory it is unpacked to:
// relative and without ".." components.
bool isSafeEntryName(const std::string &name);

int unzip(const std::string &archive, const std::string &destDir, UnzipProgress progress);
std::string readFileFromZip(const std::string &archive, const std::string &entry);
std::vector<unsigned char> readFileFromZipBytes(const std::string &archive,
                                                const std::string &entry);

void listdir(const std::string &root, const std::string &rel, int depth,
             std::vector<std::string> &dirs, FilePairs &files);
void listdirForDelete(const std::string &root, const std::string &rel, int depth,
                      FilePairs &files, std::vector<std::string> &toDelete);

int getUpdaterAvailableSpace(std::string path, uint64_t *bytes);
int getUpdaterFreeSpaceDisk(std::string path, uint64_t *bytes);

} // namespace tr_updater

#endif
