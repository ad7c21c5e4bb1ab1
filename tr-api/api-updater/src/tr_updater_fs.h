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

using UnzipProgress = std::function<void(unsigned long long, unsigned long long, const char*)>;
using FilePairs = std::vector<std::pair<std::string, std::string>>;
// Takes one block of an entry; false stops the read as failed.
using ZipSink = std::function<bool(const char*, size_t)>;

// The longest path an install handles (a 1024-byte buffer with its NUL): a
// longer one is refused, never cut.
constexpr size_t kMaxPath = 1023;

bool createDir(const std::string& path);
bool createDirTree(const std::string& path);
// Returns whether the whole content reached `dst`.
bool copyFile(const std::string& src, const std::string& dst);
// Puts a copy of `src` at `dst` through a complete file beside it and a
// rename: a library or program in use keeps its old image (one truncated under
// a running process kills it), and a link found at `dst` is replaced, not
// written through. The file keeps the mode and owner of the one it replaces
// (0644 when new); a directory at `dst` is not replaced. False, with
// nothing left beside `dst`, when the copy did not complete.
bool installFile(const std::string& src, const std::string& dst);
void deleteFiles(std::vector<std::string>& files);
bool removeDirectory(const std::string& dir);
bool deleteEmptyFolders(const std::filesystem::path& dir);

// An archive entry name that stays inside the directory it is unpacked to:
// relative and without ".." components.
bool isSafeEntryName(const std::string& name);

// Refuses (8) before writing anything an archive with an unsafe, too long or
// symbolic-link entry, two entries landing on one path, a directory entry
// carrying data, or declared sizes beyond the free space at `destDir`; an
// entry growing past its declared size or landing on a directory fails too.
int unzip(const std::string& archive, const std::string& destDir, UnzipProgress progress);
std::string readFileFromZip(const std::string& archive, const std::string& entry);
std::vector<unsigned char> readFileFromZipBytes(const std::string& archive, const std::string& entry);
// Feeds the entry to `sink` block by block; true when it was read to its end
// and every block was taken.
bool streamFileFromZip(const std::string& archive, const std::string& entry, const ZipSink& sink);

// False when a path would not fit in kMaxPath: what does not fit is not
// listed, so the plan is then incomplete and must not be carried out.
bool listdir(const std::string& root, const std::string& rel, int depth, std::vector<std::string>& dirs,
             FilePairs& files);
// Directories whose paths would not fit are not looked into: what they hold
// stays.
void listdirForDelete(const std::string& root, const std::string& rel, int depth, FilePairs& files,
                      std::vector<std::string>& toDelete);

int getUpdaterAvailableSpace(std::string path, uint64_t* bytes);
int getUpdaterFreeSpaceDisk(std::string path, uint64_t* bytes);

} // namespace tr_updater

#endif
