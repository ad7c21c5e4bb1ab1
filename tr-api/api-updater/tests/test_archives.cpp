// Real archives for the tests, made with zip, md5sum, Python's zipfile and
// libzip.
#include "test_support.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tr_test {

// Files are written to a temporary tree and zip runs inside it, which keeps the stored names
// relative. zip adds to an archive that exists already, so use a fresh path. A failed ASSERT only
// leaves this function; the caller goes on.
void makeZip(const std::string& archive, const std::map<std::string, std::string>& files)
{
    TempDir tree;
    fs::create_directories(fs::path(archive).parent_path());
    // Naming the files one by one gives the map's sorted order and stores no directory entries.
    std::vector<std::string> argv{"zip", "-q", "-X", "-r", archive};
    for (const auto& [name, content] : files) {
        writeFile(tree / name, content);
        argv.push_back(name);
    }
    RunResult r = run(argv, tree.path());
    ASSERT_EQ(r.status, 0) << r.out;
}

void makePyZip(const std::string& archive, const std::vector<std::string>& names)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& name : names)
        entries.emplace_back(name, "payload " + name);
    // The content follows from the name, so a test can work out what "top.txt" must hold: "payload
    // top.txt".
    makePyZipEntries(archive, entries);
}

// A vector of pairs keeps the given order and repeated names, which a map would lose. Contents
// travel as command arguments, so they cannot hold zero bytes.
void makePyZipEntries(const std::string& archive,
                      const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Under `-c`, sys.argv[0] is "-c" and the archive is argv[1]; two entries then start at
    // indexes 2 and 4.
    std::string script = "import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                         "    for i in range(2, len(sys.argv), 2):\n"
                         "        z.writestr(sys.argv[i], sys.argv[i + 1])\n";
    fs::create_directories(fs::path(archive).parent_path());
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script, archive};
    for (const auto& [name, content] : entries) {
        argv.push_back(name);
        argv.push_back(content);
    }
    RunResult r = run(argv);
    ASSERT_EQ(r.status, 0) << r.out;
}

void makeEcosystem(const std::string& archive, const std::map<std::string, std::string>& extra)
{
    TempDir tree;
    // The boot files and md5.txt are set after this copy, so they win over `extra`; in
    // makeBootableArchive the extra entry wins.
    std::map<std::string, std::string> files = extra;
    // The archive path in the content makes the boot loader, and so its sum, differ between
    // archives.
    files["boot.bin"] = "boot loader image " + archive;
    files["u-boot.scr"] = "boot script";
    files["uImage"] = std::string(5000, 'k') + "kernel";
    for (const auto& name : {"boot.bin", "u-boot.scr", "uImage"})
        writeFile(tree / name, files[name]);
    // Run inside the tree, so that the sums name "boot.bin" without a directory.
    RunResult sums = run({"md5sum", "boot.bin", "u-boot.scr", "uImage"}, tree.path());
    ASSERT_EQ(sums.status, 0) << sums.out;
    files["md5.txt"] = sums.out;
    makeZip(archive, files);
}

namespace {

// State of one generated entry. It is created with new, handed to libzip and deleted by the FREE
// command.
struct ZeroSource {
    explicit ZeroSource(uint64_t bytes) : size(bytes) { zip_error_init(&error); }
    ~ZeroSource() { zip_error_fini(&error); }
    uint64_t size;
    uint64_t offset = 0;
    zip_error_t error;
};

// libzip calls this with one command at a time; the meaning of `data` and of the result depends on
// the command.
zip_int64_t zeroSource(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* source = static_cast<ZeroSource*>(state);
    switch (command) {
    // Rewinding here lets the source be opened and read more than once.
    case ZIP_SOURCE_OPEN: source->offset = 0; return 0;
    case ZIP_SOURCE_READ: {
        // For size 10 and length 4 the reads give 4, 4, 2 and then 0, which tells libzip the data
        // has ended.
        const uint64_t n = std::min<uint64_t>(length, source->size - source->offset);
        std::memset(data, 0, n);
        source->offset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = source->size;
        // libzip takes a field into account only when its bit in `valid` is set.
        st->valid |= ZIP_STAT_SIZE;
        return sizeof *st;
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE: delete source; return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seeking is not offered, so the data is read from front to back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_FREE, ZIP_SOURCE_ERROR, -1);
    default: return -1;
    }
}

std::string zerosMd5(uint64_t size)
{
    RunResult r = run({"sh", "-c", "head -c " + std::to_string(size) + " /dev/zero | md5sum"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Keeps the 32 hex digits and drops the "  -" that md5sum prints for standard input.
    return r.out.substr(0, 32);
}

} // namespace

void makeArchive(const std::string& archive, const std::vector<ArchiveEntry>& entries)
{
    fs::create_directories(fs::path(archive).parent_path());
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr) << "zip_open " << error;
    for (const ArchiveEntry& entry : entries) {
        // A non-zero `zeros` takes precedence over `content`. The buffer source does not copy, so
        // `entries` must stay alive until zip_close reads it.
        zip_source_t* source = entry.zeros
                                   ? zip_source_function(za, zeroSource, new ZeroSource(entry.zeros))
                                   : zip_source_buffer(za, entry.content.data(), entry.content.size(), 0);
        const zip_int64_t index =
            source ? zip_file_add(za, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            ADD_FAILURE() << entry.name << ": " << zip_strerror(za);
            // The archive owns a source only once it has been added; after a failed add it must be
            // freed here.
            zip_source_free(source);
            zip_discard(za);
            return;
        }
        const auto i = static_cast<zip_uint64_t>(index);
        // Level 1: fast, and zeros still shrink about a thousandfold.
        zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 1);
        // The Unix mode belongs in the upper 16 bits: a plain file, 0100644 or 0x81A4, becomes
        // 0x81A40000. The file type bits are what make an entry a link.
        const zip_uint32_t mode = entry.symlink ? S_IFLNK | 0777 : S_IFREG | 0644;
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    // The sources are read and the file written only here. A failed close leaves the archive open,
    // hence the discard.
    if (zip_close(za) != 0) {
        ADD_FAILURE() << archive << ": " << zip_strerror(za);
        zip_discard(za);
    }
}

void makeBootableArchive(const std::string& archive, const std::vector<ArchiveEntry>& extra,
                         uint64_t imageZeros)
{
    const std::string boot = "boot loader image " + archive, script = "boot script";
    const std::string image = std::string(5000, 'k') + "kernel";
    // Sums are taken from the made files, before `extra` is applied: replacing only boot.bin gives
    // an archive whose md5.txt no longer matches.
    const std::string imageMd5 = imageZeros ? zerosMd5(imageZeros) : md5Hex(image);
    const std::string sums =
        md5Hex(boot) + "  boot.bin\n" + md5Hex(script) + "  u-boot.scr\n" + imageMd5 + "  uImage\n";
    std::vector<ArchiveEntry> entries{
        {"boot.bin", boot}, {"u-boot.scr", script}, {"uImage", image, imageZeros}, {"md5.txt", sums}};
    // An extra entry of the same name takes the place of the made one.
    for (const ArchiveEntry& entry : extra) {
        // Only the four made entries are searched. Two extras of one name both get through, and
        // libzip refuses the second in makeArchive.
        auto same = std::find_if(entries.begin(), entries.begin() + 4,
                                 [&](const ArchiveEntry& e) { return e.name == entry.name; });
        if (same != entries.begin() + 4)
            *same = entry;
        else
            entries.push_back(entry);
    }
    makeArchive(archive, entries);
}

} // namespace tr_test
