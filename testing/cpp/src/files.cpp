/*
 * Makes temporary directories, reads and writes whole files, and lists trees and open descriptors
 * for tests. Both writeFile() overloads end in writeData(), and readBytes() builds on readFile().
 * Failing to make, write or read something throws, while removal, exists() and listTree() take
 * file system errors quietly through an error_code.
 */
#include "tr_testing/files.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tr_testing {

namespace {

std::string tempBase()
{
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

void writeData(const std::string& path, const char* data, size_t size)
{
    const fs::path parent = fs::path(path).parent_path();
    std::error_code ignored;
    if (!parent.empty()) {
        // An error here needs no check: opening the file below then fails and throws.
        fs::create_directories(parent, ignored);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    // Closing before the check flushes the buffer, so a late error such as a full disk is seen
    // too.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace

TempDir::TempDir(const std::string& base)
{
    std::string pattern = (base.empty() ? tempBase() : base) + "/tr-test-XXXXXX";
    // mkdtemp() replaces the X's in place, so `pattern` then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory like " + pattern);
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ignored);
}

void writeFile(const std::string& path, std::string_view content)
{
    writeData(path, content.data(), content.size());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& content)
{
    writeData(path, reinterpret_cast<const char*>(content.data()), content.size());
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    const std::string content = readFile(path);
    return {content.begin(), content.end()};
}

bool exists(const std::string& path)
{
    std::error_code ignored;
    // symlink_status() looks at the link itself, not its target. A status that cannot be read
    // gives false.
    return fs::exists(fs::symlink_status(path, ignored));
}

std::vector<std::string> listTree(const std::string& root)
{
    std::vector<std::string> out;
    std::error_code ec;
    // Entries are `root` joined with their names: cutting the root off keeps
    // links as they stand (fs::relative would resolve them).
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // With root "/tmp/a", the entry "/tmp/a/b/c" becomes "/b/c" and then "b/c".
        std::string name = it->path().string().substr(root.size());
        out.push_back(name.substr(name.find_first_not_of('/')));
    }
    std::sort(out.begin(), out.end());
    return out;
}

int openDescriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir && ::readdir(dir)) {
        // The entries "." and ".." are counted as well; they cancel out when two counts are
        // compared.
        ++count;
    }
    if (dir) {
        ::closedir(dir);
    }
    return count;
}

} // namespace tr_testing
