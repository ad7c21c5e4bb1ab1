#include "tr_updater_fs.h"

#include "tr_updater.h"
#include "tr_diag.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tr_updater {

namespace {

// Large blocks keep the syscall count low on 100 MB archives.
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kMaxDirPath = 1023;

bool writeAll(int fd, const char *data, size_t size)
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

bool isDirectory(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensureDirectory(const std::string &path)
{
    if (isDirectory(path))
        return true;
    createDirTree(path);
    return isDirectory(path);
}

std::string limitDirPath(std::string path)
{
    if (path.size() > kMaxDirPath)
        path.resize(kMaxDirPath);
    return path;
}

// Symbolic-link entries would become plain files holding the link target;
// they are refused instead.
bool isSymlinkEntry(zip_t *za, zip_uint64_t index)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
        return false;
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

enum class ReadResult { ok, missing, error };

template <typename Sink>
ReadResult readEntry(const std::string &archive, const std::string &entry, Sink sink)
{
    int error = 0;
    zip_t *za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!za)
        return ReadResult::missing;
    ReadResult result = ReadResult::missing;
    zip_file_t *zf = zip_fopen(za, entry.c_str(), 0);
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
            sink(buffer, static_cast<size_t>(n));
        }
        zip_fclose(zf);
    }
    zip_close(za);
    return result;
}

} // namespace

bool createDir(const std::string &path)
{
    ::mkdir(path.c_str(), 0755);
    return true;
}

bool createDirTree(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        createDir(path.substr(0, pos));
    createDir(path);
    return true;
}

bool copyFile(const std::string &src, const std::string &dst)
{
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    static thread_local char buffer[kBlock];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    return ok;
}

void deleteFiles(std::vector<std::string> &files)
{
    for (const std::string &file : files)
        std::remove(file.c_str());
}

bool removeDirectory(const std::string &dir)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (struct dirent *entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            ok = false;
            break;
        }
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

bool deleteEmptyFolders(const fs::path &dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return false;
    bool remaining = false;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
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
    } catch (const fs::filesystem_error &e) {
        std::cerr << "Error deleting " << dir << ": " << e.code().message() << "\n";
        return false;
    }
    return true;
}

bool isSafeEntryName(const std::string &name)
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

int unzip(const std::string &archive, const std::string &destDir, UnzipProgress progress)
{
    int error = 0;
    zip_t *za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!za)
        return TR_UPDATER_OPEN_FAILED;
    if (!ensureDirectory(destDir)) {
        zip_close(za);
        return TR_UPDATER_STAGING_FAILED;
    }
    auto fail = [&](zip_file_t *zf, int fd) {
        if (fd >= 0)
            ::close(fd);
        if (zf)
            zip_fclose(zf);
        removeDirectory(destDir);
        zip_close(za);
        return TR_UPDATER_EXTRACT_FAILED;
    };
    auto report = [&](unsigned long long current, unsigned long long total, const char *name) {
        if (progress)
            progress(current, total, name);
    };

    const zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<char> buffer(kBlock);
    for (zip_int64_t i = 0; i < count; ++i) {
        const unsigned long long current = static_cast<unsigned long long>(i) + 1;
        const unsigned long long total = static_cast<unsigned long long>(count);
        const char *rawName = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        if (!rawName) {
            report(current, total, "");
            continue;
        }
        const std::string name = rawName;
        if (!isSafeEntryName(name) || isSymlinkEntry(za, static_cast<zip_uint64_t>(i)))
            return fail(nullptr, -1);

        const std::string target = destDir + "/" + name;
        const size_t slash = target.rfind('/');
        if (!ensureDirectory(target.substr(0, slash)))
            return fail(nullptr, -1);
        if (isDirectory(target)) {
            report(current, total, rawName);
            continue;
        }
        zip_file_t *zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!zf)
            return fail(nullptr, -1);
        // O_NOFOLLOW: nothing planted in the staging tree redirects a write.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0644);
        if (fd < 0)
            return fail(zf, -1);
        for (;;) {
            zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
            if (n == 0)
                break;
            // A corrupt or truncated entry must not pass as unpacked.
            if (n < 0 || !writeAll(fd, buffer.data(), static_cast<size_t>(n)))
                return fail(zf, fd);
        }
        report(current, total, rawName);
        const bool closed = ::close(fd) == 0;
        // zip_fclose reports a CRC mismatch found at the end of the entry.
        const bool crcOk = zip_fclose(zf) == 0;
        if (!closed || !crcOk)
            return fail(nullptr, -1);
    }
    zip_close(za);
    return TR_UPDATER_OK;
}

std::string readFileFromZip(const std::string &archive, const std::string &entry)
{
    std::string content;
    auto r = readEntry(archive, entry, [&](const char *d, size_t n) { content.append(d, n); });
    return r == ReadResult::ok ? content : std::string();
}

std::vector<unsigned char> readFileFromZipBytes(const std::string &archive,
                                                const std::string &entry)
{
    std::vector<unsigned char> content;
    auto r = readEntry(archive, entry,
                       [&](const char *d, size_t n) { content.insert(content.end(), d, d + n); });
    return r == ReadResult::ok ? content : std::vector<unsigned char>();
}

void listdir(const std::string &root, const std::string &rel, int depth,
             std::vector<std::string> &dirs, FilePairs &files)
{
    const std::string directory = limitDirPath(root + rel);
    DIR *d = ::opendir(directory.c_str());
    if (!d)
        return;
    while (struct dirent *entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (entry->d_type != DT_DIR) {
            files.emplace_back(directory + "/" + name,
                               TR_UPDATER_INSTALL_DIR + rel + "/" + name);
        } else if (name != "." && name != "..") {
            const std::string sub = limitDirPath(rel + "/" + name);
            dirs.push_back(TR_UPDATER_INSTALL_DIR + sub);
            listdir(root, sub, depth + 1, dirs, files);
        }
    }
    ::closedir(d);
}

void listdirForDelete(const std::string &root, const std::string &rel, int depth,
                      FilePairs &files, std::vector<std::string> &toDelete)
{
    const std::string directory = limitDirPath(root + rel);
    DIR *d = ::opendir(directory.c_str());
    if (!d)
        return;
    while (struct dirent *entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (entry->d_type != DT_DIR) {
            const std::string path = directory + "/" + name;
            bool planned = false;
            for (const auto &pair : files) {
                if (pair.second == path) {
                    planned = true;
                    break;
                }
            }
            if (!planned)
                toDelete.push_back(path);
        } else if (name != "." && name != "..") {
            listdirForDelete(root, limitDirPath(rel + "/" + name), depth + 1, files, toDelete);
        }
    }
    ::closedir(d);
}

int getUpdaterAvailableSpace(std::string path, uint64_t *bytes)
{
    fs::path p(path);
    for (;;) {
        std::error_code ec;
        fs::space_info info = fs::space(p, ec);
        if (!ec) {
            *bytes = info.available;
            return 0;
        }
        if (!p.has_parent_path() || p.parent_path() == p) {
            TR_WARNING("Error: %s\n", ec.message().c_str());
            *bytes = 0;
            return 1;
        }
        p = fs::path(p.parent_path().generic_string());
    }
}

int getUpdaterFreeSpaceDisk(std::string path, uint64_t *bytes)
{
    return getUpdaterAvailableSpace(std::move(path), bytes);
}

} // namespace tr_updater

int tr_UpdaterGetFreeSapce(std::string path, uint64_t *bytes)
{
    return tr_updater::getUpdaterFreeSpaceDisk(std::move(path), bytes);
}
