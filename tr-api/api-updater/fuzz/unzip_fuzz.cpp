// Archive fuzz target: any bytes given to unzip as an archive either unpack
// or fail, and nothing appears outside the destination directory, nor a
// symbolic link inside it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tr_updater_fs.h"

namespace fs = std::filesystem;

namespace {

// A fresh private parent per process; the destination is its only child.
const fs::path& parentDirectory()
{
    static const fs::path parent = [] {
        char pattern[] = "/tmp/tr-unzip-fuzz.XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        return fs::path(pattern);
    }();
    return parent;
}

bool onlyPlainEntries(const fs::path& dir)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        if (ec)
            return false;
        const auto status = it->symlink_status();
        if (!fs::is_regular_file(status) && !fs::is_directory(status))
            return false;
    }
    return !ec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    const std::string archive = "/proc/self/fd/" + std::to_string(fd);
    const fs::path dest = parentDirectory() / "out";

    tr_updater::unzip(archive, dest.string(), nullptr);
    close(fd);

    for (const auto& entry : fs::directory_iterator(parentDirectory()))
        if (entry.path() != dest)
            std::abort(); // written outside the destination
    if (fs::exists(dest) && !onlyPlainEntries(dest))
        std::abort();
    fs::remove_all(dest);
    return 0;
}
