/*
 * Unpacks zip archives, reads single entries from them, installs files, and lists, prunes and
 * measures directory trees. unzip first has checkEntries judge the whole archive by its directory,
 * then writes entry by entry, and removes the destination if anything fails. The single-entry
 * readers share readEntry, which passes blocks to a sink. listdir pairs the files of an unpacked
 * tree with their install paths, and listdirForDelete takes such pairs to find the files under a
 * root that are not planned.
 */
#include "tr_updater_fs.h"

#include "tr_diag.h"
#include "tr_updater.h"

#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace fs = std::filesystem;

namespace tr_updater {

namespace {

// Large blocks keep the syscall count low on 100 MB archives.
constexpr size_t kBlock = 64 * 1024;
// Each unpacked file takes whole blocks of the staging file system.
constexpr uint64_t kFileBlock = 4096;

// write may take fewer bytes than asked, so the loop moves on by what was taken: 10 bytes of which
// 4 are written leave 6 for the next call. An interrupted call is repeated; on any other error
// errno still tells the reason.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies to the end of `in`; false on a read or write error.
bool copyContent(int in, int out)
{
    // One buffer per thread keeps 64 KiB off the stack and lets copies run in several threads
    // without sharing it.
    static thread_local char buffer[kBlock];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(out, buffer, static_cast<size_t>(n)))
            return false;
    }
}

bool isDirectory(const std::string& path)
{
    // stat follows symbolic links, so a link to a directory counts as a directory; a path that
    // does not exist gives false.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensureDirectory(const std::string& path)
{
    if (isDirectory(path))
        return true;
    // createDirTree returns true in any case, so the second look at the path is what decides.
    createDirTree(path);
    return isDirectory(path);
}

bool fits(const std::string& path)
{
    return path.size() <= kMaxPath;
}

// Symbolic-link entries would become plain files holding the link target;
// they are refused instead.
bool isSymlinkEntry(zip_t* za, zip_uint64_t index)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
        return false;
    // For Unix entries the upper 16 bits hold the file mode. Mode 0120777 is 0xA1FF; masked with
    // S_IFMT it leaves 0xA000, which is S_IFLNK.
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// A directory stored without the trailing "/" (as some tools write them).
bool isDirectoryAttribute(zip_t* za, zip_uint64_t index)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
        return false;
    // The system that wrote the entry decides how its attributes are read: a Unix mode such as
    // 040755 sits in the upper 16 bits, while DOS marks a directory with bit 0x10.
    if (opsys == ZIP_OPSYS_UNIX)
        return ((attributes >> 16) & S_IFMT) == S_IFDIR;
    return opsys == ZIP_OPSYS_DOS && (attributes & 0x10) != 0;
}

bool endsWithSlash(const std::string& name)
{
    return !name.empty() && name.back() == '/';
}

// The path an entry lands on below the destination: empty and "."
// components do not count, so "./a//b" lands where "a/b" does.
std::string landingPath(const std::string& name)
{
    std::string path;
    size_t start = 0;
    // The bound includes name.size() so that an empty last component is passed over like the
    // others: "a/b/" gives "a/b", the same path as a file entry "a/b".
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const size_t length = end - start;
        if (length != 0 && name.compare(start, length, ".") != 0) {
            if (!path.empty())
                path += '/';
            path.append(name, start, length);
        }
        start = end + 1;
    }
    return path;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    // Testing against UINT64_MAX - b avoids the overflow itself. A sum that wrapped round would
    // look small and pass the free-space check.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Whether every entry may be unpacked under `destDir`, judged from the
// archive's directory alone, before anything is written; `sizes` receives the
// declared size of each entry.
bool checkEntries(zip_t* za, const std::string& destDir, std::vector<zip_uint64_t>& sizes)
{
    const zip_int64_t count = zip_get_num_entries(za, 0);
    uint64_t needed = 0;
    // Validation reads an entry by its name and finds the first one: a second
    // entry landing on the same file would install content nobody checked.
    std::unordered_set<std::string> landed;
    for (zip_int64_t i = 0; i < count; ++i) {
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            TR_ERROR("Entry %llu of the archive cannot be read", static_cast<unsigned long long>(i));
            return false;
        }
        // Stored before the name is looked at, so that sizes[i] belongs to entry i even when an
        // entry without a name is skipped. unzip relies on this.
        sizes.push_back(st.size);
        if (!(st.valid & ZIP_STAT_NAME) || !st.name)
            continue;
        const std::string name = st.name;
        // This test comes before landingPath, which does not resolve "..": the paths compared for
        // duplicates therefore hold no such component.
        if (!isSafeEntryName(name) || isSymlinkEntry(za, index)) {
            TR_ERROR("Entry \"%s\" would land outside %s", name.c_str(), destDir.c_str());
            return false;
        }
        if (!fits(destDir + "/" + name)) {
            TR_ERROR("Entry name too long (%zu bytes): %.64s...", name.size(), name.c_str());
            return false;
        }
        // Compares places, not spellings: "a/b", "./a//b" and "a/b/" all land on "a/b", so the
        // second of them refuses the archive.
        if (!landed.insert(landingPath(name)).second) {
            TR_ERROR("Entry \"%s\" lands where another entry of the archive does", name.c_str());
            return false;
        }
        if (endsWithSlash(name)) {
            if (st.size != 0) {
                TR_ERROR("Entry \"%s\" is named as a directory but holds %llu bytes", name.c_str(),
                         static_cast<unsigned long long>(st.size));
                return false;
            }
            continue;
        }
        // Rounds up to whole blocks: 1 byte needs 1 block, 4096 bytes need 1, 4097 need 2, and an
        // empty file needs none.
        const uint64_t blocks = st.size / kFileBlock + (st.size % kFileBlock != 0 ? 1 : 0);
        // Rounding up can push the product past 64 bits. A declared size of UINT64_MAX gives 2^52
        // blocks, one more than UINT64_MAX / 4096, so the need becomes UINT64_MAX instead of
        // wrapping to 0.
        needed = saturatingAdd(needed, blocks > UINT64_MAX / kFileBlock ? UINT64_MAX : blocks * kFileBlock);
    }
    uint64_t available = 0;
    if (getUpdaterAvailableSpace(destDir, &available) != 0 || needed > available) {
        TR_ERROR("Not enough space in %s: the archive unpacks to %llu bytes, %llu are free", destDir.c_str(),
                 static_cast<unsigned long long>(needed), static_cast<unsigned long long>(available));
        return false;
    }
    return true;
}

// `missing` means that the archive or the entry could not be opened, `error` that reading began
// but did not finish. An empty entry is `ok` without a call to the sink.
enum class ReadResult {
    ok,
    missing,
    error
};

// A sink that declines a block (or runs out of memory) makes the read an error.
template <typename Sink>
ReadResult readEntry(const std::string& archive, const std::string& entry, Sink sink)
{
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!za)
        return ReadResult::missing;
    ReadResult result = ReadResult::missing;
    zip_file_t* zf = zip_fopen(za, entry.c_str(), 0);
    if (zf) {
        result = ReadResult::ok;
        char buffer[kBlock];
        for (;;) {
            zip_int64_t n = zip_fread(zf, buffer, sizeof buffer);
            if (n < 0) {
                result = ReadResult::error;
                break;
            }
            if (n == 0)
                break;
            // Stays false when the sink throws bad_alloc, so running out of memory takes the same
            // way out as a declined block and both handles are closed.
            bool taken = false;
            try {
                taken = sink(buffer, static_cast<size_t>(n));
            } catch (const std::bad_alloc&) {
            }
            if (!taken) {
                result = ReadResult::error;
                break;
            }
        }
        zip_fclose(zf);
    }
    zip_close(za);
    return result;
}

} // namespace

bool createDir(const std::string& path)
{
    ::mkdir(path.c_str(), 0755);
    return true;
}

bool createDirTree(const std::string& path)
{
    // The search starts at 1 to pass over a leading "/". "/a/b/c" creates "/a" and "/a/b" here and
    // "/a/b/c" after the loop; parents must come first because mkdir makes one level only.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        createDir(path.substr(0, pos));
    createDir(path);
    return true;
}

// Writes straight into `dst`, whose old content is gone once it is opened. installFile is the one
// that keeps the old file until the new one is complete.
bool copyFile(const std::string& src, const std::string& dst)
{
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = copyContent(in, out);
    ::close(in);
    // A delayed write error may show only on close, so its result counts as part of the copy.
    if (::close(out) != 0)
        ok = false;
    return ok;
}

// Fills a temporary file in the directory of `dst` and renames it over `dst`. A rename within one
// directory replaces the name in one step, so `dst` holds either the old content or the whole new
// one. A replaced file passes on its mode; a new one gets 0644. On false, errno holds the cause.
bool installFile(const std::string& src, const std::string& dst)
{
    struct stat old;
    const bool replacing = ::stat(dst.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return false;
    }
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // A short name of its own beside `dst`: one made from dst's name could be
    // too long for the directory, or be another file of the archive.
    const size_t slash = dst.rfind('/');
    // "/x/f" gives "/x/.tr-install-XXXXXX", "/f" gives "/.tr-install-XXXXXX", and a bare "f" gives
    // "./.tr-install-XXXXXX". mkostemp overwrites the X's in place, so `part` names the real file
    // afterwards.
    std::string part =
        (slash == std::string::npos ? std::string(".") : dst.substr(0, slash)) + "/.tr-install-XXXXXX";
    const int out = ::mkostemp(&part[0], O_CLOEXEC);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        errno = error;
        return false;
    }
    // The owner before the mode: a change of owner clears set-user-ID bits.
    // Owners other than this process's own are kept where allowed.
    const bool ok = copyContent(in, out) &&
                    (!replacing || ::fchown(out, old.st_uid, old.st_gid) == 0 || errno == EPERM) &&
                    ::fchmod(out, replacing ? old.st_mode & 07777 : 0644) == 0;
    // Taken before the closes, which may change errno. The value matters only when `ok` is false;
    // a failing close or rename stores its own below.
    int error = errno;
    ::close(in);
    const bool closed = ::close(out) == 0;
    if (ok && !closed)
        error = errno;
    if (ok && closed && ::rename(part.c_str(), dst.c_str()) == 0)
        return true;
    if (ok && closed)
        error = errno;
    ::unlink(part.c_str());
    // Set last, because unlink may have overwritten errno.
    errno = error;
    return false;
}

void deleteFiles(std::vector<std::string>& files)
{
    // The result of each removal is ignored, so one file that is already gone does not stop the
    // rest. The list keeps its entries.
    for (const std::string& file : files)
        std::remove(file.c_str());
}

bool removeDirectory(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (struct dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st;
        // lstat does not follow links: a link to a directory is unlinked itself, and the tree it
        // points to stays untouched.
        if (::lstat(path.c_str(), &st) != 0) {
            ok = false;
            break;
        }
        // The first failure ends the walk and is passed up through every level; what was removed
        // by then stays removed.
        if (S_ISDIR(st.st_mode) ? !removeDirectory(path) : ::unlink(path.c_str()) != 0) {
            ok = false;
            break;
        }
    }
    ::closedir(d);
    if (!ok)
        return false;
    return ::rmdir(dir.c_str()) == 0;
}

// Works from the bottom up and returns true only if `dir` itself was removed. With an empty "a"
// and a "b" holding a file, "a" goes while "b" and `dir` stay, and the result is false.
bool deleteEmptyFolders(const fs::path& dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return false;
    bool remaining = false;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // is_directory follows links, so the second test is needed to count a link to a directory
        // as content rather than descend into it.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            // The loop goes on after a folder that stays, so that its empty siblings are still
            // removed.
            if (!deleteEmptyFolders(it->path()))
                remaining = true;
        } else {
            remaining = true;
        }
    }
    if (ec || remaining)
        return false;
    try {
        fs::remove(dir);
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Error deleting " << dir << ": " << e.code().message() << "\n";
        return false;
    }
    return true;
}

// Refuses an empty name, an absolute one and any whole component equal to "..": "a/../b" and
// "a/.." fail, while "a..b" and "..." pass because only full components are compared.
bool isSafeEntryName(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// Any failure after the destination exists removes `destDir` with all it holds, including what was
// there before the call, so the caller should give it a directory used for nothing else.
int unzip(const std::string& archive, const std::string& destDir, UnzipProgress progress)
{
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!za)
        return TR_UPDATER_OPEN_FAILED;
    if (!ensureDirectory(destDir)) {
        zip_close(za);
        return TR_UPDATER_STAGING_FAILED;
    }
    // Pass only handles that are still open, with -1 or nullptr for the others, since this closes
    // what it is given. The result is the code for unzip to return.
    auto fail = [&](zip_file_t* zf, int fd) {
        if (fd >= 0)
            ::close(fd);
        if (zf)
            zip_fclose(zf);
        removeDirectory(destDir);
        zip_close(za);
        return TR_UPDATER_EXTRACT_FAILED;
    };
    auto report = [&](unsigned long long current, unsigned long long total, const char* name) {
        if (progress)
            progress(current, total, name);
    };

    // A hostile archive is refused whole: nothing of it is written.
    std::vector<zip_uint64_t> sizes;
    if (!checkEntries(za, destDir, sizes))
        return fail(nullptr, -1);

    // checkEntries has stored one size per entry by the time it returns true, so this equals the
    // number of entries.
    const zip_int64_t count = static_cast<zip_int64_t>(sizes.size());
    std::vector<char> buffer(kBlock);
    for (zip_int64_t i = 0; i < count; ++i) {
        const unsigned long long current = static_cast<unsigned long long>(i) + 1;
        const unsigned long long total = static_cast<unsigned long long>(count);
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        const char* rawName = zip_get_name(za, index, 0);
        // checkEntries lets entries without a name through; they are counted in the progress but
        // nothing is written for them.
        if (!rawName) {
            report(current, total, "");
            continue;
        }
        const std::string name = rawName;
        const std::string target = destDir + "/" + name;
        // The "/" after destDir guarantees a match. For "a/b.txt" the part before the last slash
        // is the parent "a"; for "a/b/" it is "a/b" itself, so directory entries are created by
        // this same call and then caught by the isDirectory test.
        const size_t slash = target.rfind('/');
        if (!ensureDirectory(target.substr(0, slash))) {
            TR_ERROR("Entry \"%s\" has no directory to land in", rawName);
            return fail(nullptr, -1);
        }
        if (isDirectory(target)) {
            // A file whose name an earlier entry made a directory would be
            // lost without a word.
            if (!endsWithSlash(name) && !(sizes[index] == 0 && isDirectoryAttribute(za, index))) {
                TR_ERROR("Entry \"%s\" is a file where the archive has a directory", rawName);
                return fail(nullptr, -1);
            }
            report(current, total, rawName);
            continue;
        }
        zip_file_t* zf = zip_fopen_index(za, index, 0);
        if (!zf) {
            TR_ERROR("Entry \"%s\" cannot be read: %s", rawName, zip_strerror(za));
            return fail(nullptr, -1);
        }
        // O_NOFOLLOW: nothing planted in the staging tree redirects a write.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            TR_ERROR("Entry \"%s\" cannot be written: %s", rawName, std::strerror(errno));
            return fail(zf, -1);
        }
        zip_uint64_t written = 0;
        for (;;) {
            zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
            if (n == 0)
                break;
            // A corrupt or truncated entry must not pass as unpacked.
            if (n < 0) {
                TR_ERROR("Entry \"%s\" cannot be read: %s", rawName, zip_file_strerror(zf));
                return fail(zf, fd);
            }
            // The free space was judged by the declared size.
            written += static_cast<zip_uint64_t>(n);
            // Checked before the block is written, so the file on disk never exceeds the size that
            // the space check counted.
            if (written > sizes[index]) {
                TR_ERROR("Entry \"%s\" grows past its declared %llu bytes", rawName,
                         static_cast<unsigned long long>(sizes[index]));
                return fail(zf, fd);
            }
            if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) {
                TR_ERROR("Entry \"%s\" cannot be written: %s", rawName, std::strerror(errno));
                return fail(zf, fd);
            }
        }
        report(current, total, rawName);
        // The descriptor is given up here even when close reports an error, so it must not reach
        // `fail`, which would close it again; `zf` is closed by hand for the same reason.
        if (::close(fd) != 0) {
            TR_ERROR("Entry \"%s\" cannot be written: %s", rawName, std::strerror(errno));
            zip_fclose(zf);
            return fail(nullptr, -1);
        }
        // zip_fclose reports a CRC mismatch found at the end of the entry.
        if (const int code = zip_fclose(zf)) {
            // `zf` no longer exists at this point, so the message has to be built from the
            // returned code alone.
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            TR_ERROR("Entry \"%s\" cannot be read: %s", rawName, zip_error_strerror(&error));
            zip_error_fini(&error);
            return fail(nullptr, -1);
        }
    }
    zip_close(za);
    return TR_UPDATER_OK;
}

std::string readFileFromZip(const std::string& archive, const std::string& entry)
{
    std::string content;
    auto r = readEntry(archive, entry, [&](const char* d, size_t n) {
        content.append(d, n);
        return true;
    });
    // A failed read drops whatever had been collected, so callers never get half an entry. An
    // empty result may also be an entry of no bytes; streamFileFromZip tells the two apart.
    return r == ReadResult::ok ? content : std::string();
}

std::vector<unsigned char> readFileFromZipBytes(const std::string& archive, const std::string& entry)
{
    std::vector<unsigned char> content;
    auto r = readEntry(archive, entry, [&](const char* d, size_t n) {
        content.insert(content.end(), d, d + n);
        return true;
    });
    return r == ReadResult::ok ? content : std::vector<unsigned char>();
}

bool streamFileFromZip(const std::string& archive, const std::string& entry, const ZipSink& sink)
{
    // Blocks go to the sink as they are read, so it may already have taken some when the result is
    // false; the caller must then discard them.
    return readEntry(archive, entry, sink) == ReadResult::ok;
}

// No path is ever cut, so a sub-directory's path is always longer than its
// parent's: the recursion ends within kMaxPath / 2 levels.
bool listdir(const std::string& root, const std::string& rel, int depth, std::vector<std::string>& dirs,
             FilePairs& files)
{
    // `rel` is empty or starts with "/", and `root` has no closing slash. With root "/tmp/s" and
    // rel "/lib", the file "x" pairs "/tmp/s/lib/x" with the install directory followed by
    // "/lib/x".
    const std::string directory = root + rel;
    if (!fits(directory) || !fits(TR_UPDATER_INSTALL_DIR + rel))
        return false;
    DIR* d = ::opendir(directory.c_str());
    if (!d)
        return true;
    bool complete = true;
    while (struct dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (entry->d_type != DT_DIR) {
            std::string source = directory + "/" + name;
            std::string destination = TR_UPDATER_INSTALL_DIR + rel + "/" + name;
            // A path that is too long is left out rather than cut, and the walk goes on; the false
            // result tells the caller that the lists are incomplete.
            if (!fits(source) || !fits(destination)) {
                complete = false;
                continue;
            }
            files.emplace_back(std::move(source), std::move(destination));
        } else if (name != "." && name != "..") {
            const std::string sub = rel + "/" + name;
            if (!fits(root + sub) || !fits(TR_UPDATER_INSTALL_DIR + sub)) {
                complete = false;
                continue;
            }
            // Added before its own contents, so creating the directories in list order finds each
            // parent already there.
            dirs.push_back(TR_UPDATER_INSTALL_DIR + sub);
            if (!listdir(root, sub, depth + 1, dirs, files))
                complete = false;
        }
    }
    ::closedir(d);
    return complete;
}

namespace {

using Destinations = std::unordered_set<std::string_view>;

void listStale(const std::string& root, const std::string& rel, int depth, const Destinations& planned,
               std::vector<std::string>& toDelete)
{
    const std::string directory = root + rel;
    if (!fits(directory))
        return;
    DIR* d = ::opendir(directory.c_str());
    if (!d)
        return;
    while (struct dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (entry->d_type != DT_DIR) {
            const std::string path = directory + "/" + name;
            if (!fits(path))
                continue;
            // The match is by exact text. `root` must be spelled as the planned destinations
            // begin, without a closing slash, or planned files would be listed as stale.
            // Directories themselves are not listed.
            if (planned.count(path) == 0)
                toDelete.push_back(path);
        } else if (name != "." && name != "..") {
            listStale(root, rel + "/" + name, depth + 1, planned, toDelete);
        }
    }
    ::closedir(d);
}

} // namespace

// Looked up by hash: a tree and an archive of 100 000 files each would take
// 10^10 comparisons one by one.
void listdirForDelete(const std::string& root, const std::string& rel, int depth, FilePairs& files,
                      std::vector<std::string>& toDelete)
{
    // Holds views into the strings of `files`, not copies, so `files` must not change while the
    // set is in use.
    Destinations planned;
    planned.reserve(files.size());
    for (const auto& pair : files)
        planned.insert(pair.second);
    listStale(root, rel, depth, planned, toDelete);
}

// Climbs to the parent until the query succeeds, so a directory yet to be created can be asked
// about: for a missing "/x/new" the answer is that of "/x". Returns 0 on success and 1 on failure.
int getUpdaterAvailableSpace(std::string path, uint64_t* bytes)
{
    fs::path p(path);
    for (;;) {
        std::error_code ec;
        fs::space_info info = fs::space(p, ec);
        if (!ec) {
            *bytes = info.available;
            return 0;
        }
        // The root is its own parent, and a bare relative name has none; both end the climb, which
        // would otherwise never stop.
        if (!p.has_parent_path() || p.parent_path() == p) {
            TR_WARNING("Error: %s\n", ec.message().c_str());
            *bytes = 0;
            return 1;
        }
        p = fs::path(p.parent_path().generic_string());
    }
}

int getUpdaterFreeSpaceDisk(std::string path, uint64_t* bytes)
{
    // Reports the space available to ordinary processes, the same figure unzip checks against, not
    // the larger count that may include reserved blocks.
    return getUpdaterAvailableSpace(std::move(path), bytes);
}

} // namespace tr_updater

int tr_UpdaterGetFreeSapce(std::string path, uint64_t* bytes)
{
    return tr_updater::getUpdaterFreeSpaceDisk(std::move(path), bytes);
}
