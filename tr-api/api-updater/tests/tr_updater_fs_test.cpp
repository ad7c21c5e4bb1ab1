// Unpacking, the copy plan and directory clean-up on real files and real
// archives made with zip and Python's zipfile.
#include "test_support.h"
#include "tr_updater_fs.h"

#include <tr_updater.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tr_updater;
using namespace tr_test;

namespace {

struct Report {
    unsigned long long current, total;
    std::string entry;
    bool operator==(const Report &o) const
    {
        return current == o.current && total == o.total && entry == o.entry;
    }
};

UnzipProgress recorder(std::vector<Report> &reports)
{
    return [&reports](unsigned long long c, unsigned long long t, const char *e) {
        reports.push_back({c, t, e});
    };
}

TEST(UpdaterCreateDirTree, CreatesEveryAncestor)
{
    TempDir tmp;
    EXPECT_TRUE(createDirTree(tmp / "a/b/c/"));
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    EXPECT_TRUE(createDirTree(tmp / "a/b/c"));
}

TEST(UpdaterUnzip, ReportsEveryEntryOnceInOrder)
{
    TempDir tmp;
    writeFile(tmp / "src/d/f.txt", "content");
    ASSERT_EQ(run({"zip", "-q", "-r", tmp / "a.zip", "d/", "d/f.txt"}, tmp / "src").status, 0);
    std::vector<Report> reports;
    ASSERT_EQ(unzip(tmp / "a.zip", tmp / "out", recorder(reports)), 0);
    EXPECT_EQ(readFile(tmp / "out/d/f.txt"), "content");
    EXPECT_EQ(reports, (std::vector<Report>{{1, 2, "d/"}, {2, 2, "d/f.txt"}}));
}

TEST(UpdaterUnzip, CreatesParentsOfNestedEntriesWithoutDirectoryEntries)
{
    TempDir tmp;
    makePyZip(tmp / "a.zip", {"x/y/z.txt", "top.txt"});
    ASSERT_EQ(unzip(tmp / "a.zip", tmp / "out", nullptr), 0);
    EXPECT_EQ(readFile(tmp / "out/x/y/z.txt"), "payload x/y/z.txt");
    EXPECT_EQ(readFile(tmp / "out/top.txt"), "payload top.txt");
}

TEST(UpdaterUnzip, MissingArchiveCreatesNothing)
{
    TempDir tmp;
    EXPECT_EQ(unzip(tmp / "missing.zip", tmp / "out", nullptr), 4);
    EXPECT_FALSE(exists(tmp / "out"));
}

TEST(UpdaterUnzip, UncreatableDestinationGives7)
{
    TempDir tmp;
    makePyZip(tmp / "a.zip", {"f"});
    writeFile(tmp / "file", "not a directory");
    EXPECT_EQ(unzip(tmp / "a.zip", tmp / "file/out", nullptr), 7);
}

// Hostile archives: each is refused with 8, nothing lands outside the
// destination and the destination itself is removed.
struct HostileCase {
    std::string label;
    std::vector<std::string> names;
    std::string outside; // a path that must not appear, relative to the temp dir
};

class UpdaterHostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(UpdaterHostileArchive, FailsWith8AndWritesNothingOutside)
{
    TempDir tmp;
    makePyZip(tmp / "evil.zip", GetParam().names);
    EXPECT_EQ(unzip(tmp / "evil.zip", tmp / "stage/out", nullptr), 8);
    EXPECT_FALSE(exists(tmp / "stage/out"));
    EXPECT_FALSE(exists(tmp / GetParam().outside));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterHostileArchive,
    ::testing::Values(HostileCase{"parent", {"ok.txt", "../escaped"}, "stage/escaped"},
                      HostileCase{"deep", {"a/../../escaped"}, "stage/escaped"},
                      HostileCase{"dotdot", {"a/b/../../../../escaped"}, "escaped"},
                      HostileCase{"absolute", {"ok.txt", "/tmp/tr_upd_absolute_entry"},
                                  "stage/out/tmp/tr_upd_absolute_entry"}),
    [](const auto &info) { return info.param.label; });

TEST(UpdaterHostileArchive, SymlinkEntryIsRefused)
{
    TempDir tmp;
    fs::create_directories(tmp / "src");
    fs::create_symlink("/etc/passwd", tmp / "src/link");
    writeFile(tmp / "src/plain.txt", "plain");
    ASSERT_EQ(run({"zip", "-q", "-y", tmp / "l.zip", "plain.txt", "link"}, tmp / "src").status, 0);
    EXPECT_EQ(unzip(tmp / "l.zip", tmp / "out", nullptr), 8);
    EXPECT_FALSE(exists(tmp / "out"));
}

TEST(UpdaterHostileArchive, TruncatedArchiveCannotBeOpened)
{
    TempDir tmp;
    makeZip(tmp / "a.zip", {{"big.bin", std::string(200000, 'x')}});
    fs::resize_file(tmp / "a.zip", fs::file_size(tmp / "a.zip") / 2);
    EXPECT_EQ(unzip(tmp / "a.zip", tmp / "out", nullptr), 4);
    EXPECT_FALSE(exists(tmp / "out"));
}

TEST(UpdaterHostileArchive, CorruptEntryDataFailsInsteadOfPassingTruncated)
{
    TempDir tmp;
    std::string data;
    for (int i = 0; i < 50000; ++i)
        data += std::to_string(i * 7919 % 10007);
    // Stored, not compressed: flip bytes in the middle of the data itself.
    ASSERT_EQ((writeFile(tmp / "src/data.txt", data),
               run({"zip", "-q", "-0", tmp / "c.zip", "data.txt"}, tmp / "src").status), 0);
    std::string zip = readFile(tmp / "c.zip");
    const size_t at = zip.find(data.substr(100000, 32));
    ASSERT_NE(at, std::string::npos);
    zip[at] ^= 0x55;
    writeFile(tmp / "c.zip", zip);
    EXPECT_EQ(unzip(tmp / "c.zip", tmp / "out", nullptr), 8);
    EXPECT_FALSE(exists(tmp / "out"));
}

TEST(UpdaterReadFileFromZip, EntriesByExactName)
{
    TempDir tmp;
    makeZip(tmp / "a.zip", {{"md5.txt", "sums"}, {"empty", ""}, {"dir/in.bin", "abc"}});
    EXPECT_EQ(readFileFromZip(tmp / "a.zip", "md5.txt"), "sums");
    EXPECT_EQ(readFileFromZip(tmp / "a.zip", "missing"), "");
    EXPECT_EQ(readFileFromZip(tmp / "a.zip", "empty"), "");
    EXPECT_EQ(readFileFromZip(tmp / "a.zip", "in.bin"), "");
    EXPECT_EQ(readFileFromZipBytes(tmp / "a.zip", "dir/in.bin"),
              (std::vector<unsigned char>{'a', 'b', 'c'}));
    EXPECT_TRUE(readFileFromZipBytes(tmp / "missing.zip", "md5.txt").empty());
}

TEST(UpdaterRemoveDirectory, RemovesTreeButNotLinkTargets)
{
    TempDir tmp;
    EXPECT_FALSE(removeDirectory(tmp / "missing"));
    writeFile(tmp / "keep/target.txt", "target");
    writeFile(tmp / "tree/a/b/f", "f");
    fs::create_directories(tmp / "tree/empty");
    fs::create_symlink(tmp / "keep", tmp / "tree/a/dirlink");
    fs::create_symlink(tmp / "keep/target.txt", tmp / "tree/filelink");
    EXPECT_TRUE(removeDirectory(tmp / "tree"));
    EXPECT_FALSE(exists(tmp / "tree"));
    EXPECT_EQ(readFile(tmp / "keep/target.txt"), "target");
}

TEST(UpdaterDeleteEmptyFolders, KeepsTheChainToTheOnlyFile)
{
    TempDir tmp;
    EXPECT_FALSE(deleteEmptyFolders(tmp / "missing"));
    writeFile(tmp / "root/a/b/c/file", "x");
    fs::create_directories(tmp / "root/a/empty1/empty2");
    fs::create_directories(tmp / "root/e");
    EXPECT_FALSE(deleteEmptyFolders(tmp / "root"));
    EXPECT_EQ(listTree(tmp / "root"),
              (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/file"}));
    fs::remove(tmp / "root/a/b/c/file");
    EXPECT_TRUE(deleteEmptyFolders(tmp / "root"));
    EXPECT_FALSE(exists(tmp / "root"));
}

TEST(UpdaterCopyPlan, ListsDirectoriesFilesAndStaleFiles)
{
    TempDir tmp;
    writeFile(tmp / "T/bin/x", "x");
    writeFile(tmp / "T/www/y", "y");
    std::vector<std::string> dirs;
    FilePairs files;
    listdir(tmp / "T", "", 0, dirs, files);
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"/opt/trelvik/bin", "/opt/trelvik/www"}));
    EXPECT_EQ(files, (FilePairs{{tmp / "T/bin/x", "/opt/trelvik/bin/x"},
                                {tmp / "T/www/y", "/opt/trelvik/www/y"}}));

    // The installed tree, here a temp copy; destinations name it directly.
    writeFile(tmp / "I/bin/x", "old x");
    writeFile(tmp / "I/bin/stale", "s");
    writeFile(tmp / "I/lib/old.so", "o");
    FilePairs planned{{"src", tmp / "I/bin/x"}};
    std::vector<std::string> toDelete;
    listdirForDelete(tmp / "I", "", 0, planned, toDelete);
    std::sort(toDelete.begin(), toDelete.end());
    EXPECT_EQ(toDelete, (std::vector<std::string>{tmp / "I/bin/stale", tmp / "I/lib/old.so"}));
    deleteFiles(toDelete);
    EXPECT_EQ(listTree(tmp / "I"), (std::vector<std::string>{"bin", "bin/x", "lib"}));
}

TEST(UpdaterCopyFile, CopiesContentAndReportsFailure)
{
    TempDir tmp;
    const std::string content(300000, 'q');
    writeFile(tmp / "a", content);
    EXPECT_TRUE(copyFile(tmp / "a", tmp / "b"));
    EXPECT_EQ(readFile(tmp / "b"), content);
    EXPECT_FALSE(copyFile(tmp / "missing", tmp / "c"));
    EXPECT_FALSE(copyFile(tmp / "a", tmp / "nodir/c"));
}

TEST(UpdaterFreeSpace, WalksUpToAnExistingDirectory)
{
    TempDir tmp;
    uint64_t direct = 0, missing = 0;
    EXPECT_EQ(getUpdaterAvailableSpace(tmp.path(), &direct), 0);
    EXPECT_EQ(tr_UpdaterGetFreeSapce(tmp / "not/yet/there.zip", &missing), 0);
    EXPECT_GT(direct, 0u);
    EXPECT_GT(missing, 0u);
    uint64_t none = 1;
    EXPECT_EQ(getUpdaterAvailableSpace("no-such-relative-name", &none), 1);
    EXPECT_EQ(none, 0u);
}

} // namespace
