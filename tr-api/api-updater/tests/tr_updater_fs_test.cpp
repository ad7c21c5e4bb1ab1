// Unpacking, the copy plan and directory clean-up on real files and real
// archives made with zip and Python's zipfile.
#include "test_support.h"
#include "tr_updater_fs.h"

#include <tr_updater.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tr_updater;
using namespace tr_test;

namespace {

// One progress call. `entry` is a copy of the name, as the callback gets only a pointer; the
// comparison lets whole vectors be checked at once.
struct Report {
    unsigned long long current, total;
    std::string entry;
    bool operator==(const Report& o) const
    {
        return current == o.current && total == o.total && entry == o.entry;
    }
};

// The returned function keeps a reference, so `reports` must outlive the unzip call.
UnzipProgress recorder(std::vector<Report>& reports)
{
    return [&reports](unsigned long long c, unsigned long long t, const char* e) {
        reports.push_back({c, t, e});
    };
}

// A trailing slash is accepted, and a tree that exists already counts as success.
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
    // Naming "d/" stores an entry for the directory itself, so the archive has two entries.
    // Counting starts at 1 and includes directories.
    ASSERT_EQ(run({"zip", "-q", "-r", tmp / "a.zip", "d/", "d/f.txt"}, tmp / "src").status, 0);
    std::vector<Report> reports;
    ASSERT_EQ(unzip(tmp / "a.zip", tmp / "out", recorder(reports)), 0);
    EXPECT_EQ(readFile(tmp / "out/d/f.txt"), "content");
    EXPECT_EQ(reports, (std::vector<Report>{{1, 2, "d/"}, {2, 2, "d/f.txt"}}));
}

TEST(UpdaterUnzip, CreatesParentsOfNestedEntriesWithoutDirectoryEntries)
{
    TempDir tmp;
    // Python's zipfile stores just the two names, so unzip has to create x and x/y itself. The
    // null callback shows that progress is optional.
    makePyZip(tmp / "a.zip", {"x/y/z.txt", "top.txt"});
    ASSERT_EQ(unzip(tmp / "a.zip", tmp / "out", nullptr), 0);
    EXPECT_EQ(readFile(tmp / "out/x/y/z.txt"), "payload x/y/z.txt");
    EXPECT_EQ(readFile(tmp / "out/top.txt"), "payload top.txt");
}

TEST(UpdaterUnzip, MissingArchiveCreatesNothing)
{
    TempDir tmp;
    // 4 stands for an archive that cannot be opened, and that is found out before the destination
    // is made.
    EXPECT_EQ(unzip(tmp / "missing.zip", tmp / "out", nullptr), 4);
    EXPECT_FALSE(exists(tmp / "out"));
}

TEST(UpdaterUnzip, UncreatableDestinationGives7)
{
    TempDir tmp;
    makePyZip(tmp / "a.zip", {"f"});
    // A plain file as the parent makes creation fail for any user, root included, which a
    // permission bit would not.
    writeFile(tmp / "file", "not a directory");
    EXPECT_EQ(unzip(tmp / "a.zip", tmp / "file/out", nullptr), 7);
}

// Hostile archives: each is refused with 8, nothing lands outside the
// destination and the destination itself is removed.
struct HostileCase {
    // Becomes part of the test's name, so letters, digits and underscores only.
    std::string label;
    std::vector<std::string> names;
    std::string outside; // a path that must not appear, relative to the temp dir
};

// The instantiated tests run as "Cases/UpdaterHostileArchive", which keeps them apart from the
// plain tests below that use the bare name.
class UpdaterHostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(UpdaterHostileArchive, FailsWith8AndWritesNothingOutside)
{
    TempDir tmp;
    makePyZip(tmp / "evil.zip", GetParam().names);
    // The destination lies two levels down so that escapes land inside the temporary directory,
    // where they can be looked for: from stage/out, "../escaped" would be stage/escaped.
    EXPECT_EQ(unzip(tmp / "evil.zip", tmp / "stage/out", nullptr), 8);
    EXPECT_FALSE(exists(tmp / "stage/out"));
    EXPECT_FALSE(exists(tmp / GetParam().outside));
}

// In "dotdot" two folders down and four up lead from stage/out to the temporary directory itself.
// "absolute" must not be unpacked below the destination either. In the "twice" cases the path to
// look for is the entry between the two equal ones, and ".//www/./uImage" is www/uImage once dots
// and doubled slashes are dropped.
INSTANTIATE_TEST_SUITE_P(Cases, UpdaterHostileArchive,
                         ::testing::Values(HostileCase{"parent", {"ok.txt", "../escaped"}, "stage/escaped"},
                                           HostileCase{"deep", {"a/../../escaped"}, "stage/escaped"},
                                           HostileCase{"dotdot", {"a/b/../../../../escaped"}, "escaped"},
                                           HostileCase{"absolute",
                                                       {"ok.txt", "/tmp/tr_upd_absolute_entry"},
                                                       "stage/out/tmp/tr_upd_absolute_entry"},
                                           // The second would replace what validation read from
                                           // the first.
                                           HostileCase{"twice", {"uImage", "a", "uImage"}, "stage/out/a"},
                                           HostileCase{"twiceByDotAndSlashes",
                                                       {"www/uImage", "a", ".//www/./uImage"},
                                                       "stage/out/a"}),
                         [](const auto& info) { return info.param.label; });

TEST(UpdaterHostileArchive, SymlinkEntryIsRefused)
{
    TempDir tmp;
    fs::create_directories(tmp / "src");
    fs::create_symlink("/etc/passwd", tmp / "src/link");
    writeFile(tmp / "src/plain.txt", "plain");
    // -y stores the link itself; without it zip would follow the link and pack the target's
    // content as a plain file.
    ASSERT_EQ(run({"zip", "-q", "-y", tmp / "l.zip", "plain.txt", "link"}, tmp / "src").status, 0);
    EXPECT_EQ(unzip(tmp / "l.zip", tmp / "out", nullptr), 8);
    EXPECT_FALSE(exists(tmp / "out"));
}

TEST(UpdaterHostileArchive, TruncatedArchiveCannotBeOpened)
{
    TempDir tmp;
    makeZip(tmp / "a.zip", {{"big.bin", std::string(200000, 'x')}});
    // The directory of a zip file stands at its end, so half a file has none. That makes it a
    // failure to open, 4, and not a bad entry, 8.
    fs::resize_file(tmp / "a.zip", fs::file_size(tmp / "a.zip") / 2);
    EXPECT_EQ(unzip(tmp / "a.zip", tmp / "out", nullptr), 4);
    EXPECT_FALSE(exists(tmp / "out"));
}

TEST(UpdaterHostileArchive, CorruptEntryDataFailsInsteadOfPassingTruncated)
{
    TempDir tmp;
    std::string data;
    // Varied digits rather than one repeated character, so that the 32 bytes looked up below mark
    // a place in the data.
    for (int i = 0; i < 50000; ++i)
        data += std::to_string(i * 7919 % 10007);
    // Stored, not compressed: flip bytes in the middle of the data itself.
    ASSERT_EQ((writeFile(tmp / "src/data.txt", data),
               run({"zip", "-q", "-0", tmp / "c.zip", "data.txt"}, tmp / "src").status),
              0);
    std::string zip = readFile(tmp / "c.zip");
    // The text can be found because the entry is stored raw. Changing one byte leaves all sizes
    // right, so only the entry's checksum gives it away.
    const size_t at = zip.find(data.substr(100000, 32));
    ASSERT_NE(at, std::string::npos);
    zip[at] ^= 0x55;
    writeFile(tmp / "c.zip", zip);
    EXPECT_EQ(unzip(tmp / "c.zip", tmp / "out", nullptr), 8);
    // The damage shows up while the data is being read, so what has been unpacked by then must be
    // removed again.
    EXPECT_FALSE(exists(tmp / "out"));
}

// Sets the uncompressed size an archive declares for `name`, in its central
// directory and its local header alike.
void declareSize(const std::string& archive, const std::string& name, uint32_t size)
{
    std::string zip = readFile(archive);
    // Goes from one header signature to the next until the entry's name matches. The offsets count
    // from the signature, as the two kinds of header place their fields differently.
    auto patch = [&](const std::string& signature, size_t nameLengthAt, size_t nameAt, size_t sizeAt) {
        for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1)) {
            // Two bytes, low one first: 03 00 is length 3, as for "big". The casts keep bytes
            // above 127 from turning negative.
            const size_t length = static_cast<unsigned char>(zip[at + nameLengthAt]) |
                                  static_cast<unsigned char>(zip[at + nameLengthAt + 1]) << 8;
            // Compares exactly the header's name length, so "big" does not match a longer name
            // that begins the same.
            if (zip.compare(at + nameAt, length, name) == 0) {
                // Low byte first: 1000 is 0x3E8 and is written as E8 03 00 00.
                for (int i = 0; i < 4; ++i)
                    zip[at + sizeAt + i] = static_cast<char>(size >> (8 * i));
                return;
            }
        }
        ADD_FAILURE() << name << " not found";
    };
    // Local header first, then the central directory. Both get the same size, so the lie does not
    // show as a difference between them.
    patch(std::string("PK\3\4", 4), 26, 30, 22);
    patch(std::string("PK\1\2", 4), 28, 46, 24);
    writeFile(archive, zip);
}

TEST(UpdaterUnzip, EntryGrowingPastItsDeclaredSizeIsStopped)
{
    TempDir tmp;
    // 64 MiB of zeros that will claim to be 1000 bytes; the entry before it is honest.
    makeArchive(tmp / "a.zip", {{"small", "small"}, {"big", "", 64 << 20}});
    declareSize(tmp / "a.zip", "big", 1000);
    // Files may not grow past 1 MiB in the child: writing on regardless
    // would end it with SIGXFSZ.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Set in a child process, since the limit would otherwise hold for the rest of the test
        // program. 1 MiB is far above the declared 1000 bytes, so an unzip that stops in time does
        // not meet it. _exit passes its result on without running the parent's exit handlers.
        const struct rlimit limit {
            1 << 20, 1 << 20
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(unzip(tmp / "a.zip", tmp / "out", nullptr));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a child ended by a signal from one that returned a wrong code.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 8);
    EXPECT_FALSE(exists(tmp / "out"));
}

TEST(UpdaterUnzip, TheLongestPathFitsAndOneMoreByteIsRefused)
{
    TempDir tmp;
    const std::string dest = tmp / "out";
    // Components of at most 200 bytes making a name of `length` bytes.
    auto nameOf = [](size_t length) {
        std::string name;
        // For 500 the loop adds two folders of 201 bytes with their slashes and leaves 98 for the
        // file name. At least one byte is left over, so the name does not end in a slash.
        while (length > 201) {
            name += std::string(200, 'd') + "/";
            length -= 201;
        }
        return name + std::string(length, 'f');
    };
    // The 1 is the slash between destination and name: with a limit of 1023 and a destination of
    // 30 bytes the name gets 992.
    const std::string longest = nameOf(kMaxPath - dest.size() - 1);
    ASSERT_EQ((dest + "/" + longest).size(), kMaxPath);
    makePyZip(tmp / "fits.zip", {longest});
    std::vector<Report> reports;
    EXPECT_EQ(unzip(tmp / "fits.zip", dest, recorder(reports)), 0);
    EXPECT_TRUE(exists(dest + "/" + longest));
    EXPECT_EQ(reports.size(), 1u);

    makePyZip(tmp / "long.zip", {"first.txt", longest + "x"});
    // The first archive left one report behind, which would hide whether the second one made any.
    reports.clear();
    EXPECT_EQ(unzip(tmp / "long.zip", tmp / "out2", recorder(reports)), 8);
    EXPECT_FALSE(exists(tmp / "out2"));
    EXPECT_TRUE(reports.empty()) << "refused before anything is unpacked";
}

TEST(UpdaterReadFileFromZip, EntriesByExactName)
{
    TempDir tmp;
    makeZip(tmp / "a.zip", {{"md5.txt", "sums"}, {"empty", ""}, {"dir/in.bin", "abc"}});
    EXPECT_EQ(readFileFromZip(tmp / "a.zip", "md5.txt"), "sums");
    // A missing entry, an empty one and a name without its folder all read as empty text, so a
    // caller cannot tell them apart.
    EXPECT_EQ(readFileFromZip(tmp / "a.zip", "missing"), "");
    EXPECT_EQ(readFileFromZip(tmp / "a.zip", "empty"), "");
    EXPECT_EQ(readFileFromZip(tmp / "a.zip", "in.bin"), "");
    EXPECT_EQ(readFileFromZipBytes(tmp / "a.zip", "dir/in.bin"), (std::vector<unsigned char>{'a', 'b', 'c'}));
    // An archive that cannot be opened gives an empty result too.
    EXPECT_TRUE(readFileFromZipBytes(tmp / "missing.zip", "md5.txt").empty());
}

TEST(UpdaterRemoveDirectory, RemovesTreeButNotLinkTargets)
{
    TempDir tmp;
    // Nothing to remove counts as failure, not as success.
    EXPECT_FALSE(removeDirectory(tmp / "missing"));
    writeFile(tmp / "keep/target.txt", "target");
    writeFile(tmp / "tree/a/b/f", "f");
    fs::create_directories(tmp / "tree/empty");
    // One link to a folder and one to a file. Following the first would delete target.txt outside
    // the tree; only the links themselves may go.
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
    // False means that the folder itself is still there. The empty branches, root/e and empty1
    // with empty2 in it, are gone all the same.
    EXPECT_FALSE(deleteEmptyFolders(tmp / "root"));
    EXPECT_EQ(listTree(tmp / "root"), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/file"}));
    fs::remove(tmp / "root/a/b/c/file");
    // With the file removed, c, b, a and the root become empty one after another from the bottom
    // up, so one call clears the whole chain.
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
    // Sources keep their path in the tree while destinations get the install directory in front:
    // T/bin/x is paired with /opt/trelvik/bin/x. Both lists are sorted afterwards, as a folder is
    // read in no fixed order.
    listdir(tmp / "T", "", 0, dirs, files);
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"/opt/trelvik/bin", "/opt/trelvik/www"}));
    EXPECT_EQ(files,
              (FilePairs{{tmp / "T/bin/x", "/opt/trelvik/bin/x"}, {tmp / "T/www/y", "/opt/trelvik/www/y"}}));

    // The installed tree, here a temp copy; destinations name it directly.
    writeFile(tmp / "I/bin/x", "old x");
    writeFile(tmp / "I/bin/stale", "s");
    writeFile(tmp / "I/lib/old.so", "o");
    // Here only the destination matters: bin/x is planned and stays, and the two files without a
    // pair go on the list. "src" need not exist.
    FilePairs planned{{"src", tmp / "I/bin/x"}};
    std::vector<std::string> toDelete;
    listdirForDelete(tmp / "I", "", 0, planned, toDelete);
    std::sort(toDelete.begin(), toDelete.end());
    EXPECT_EQ(toDelete, (std::vector<std::string>{tmp / "I/bin/stale", tmp / "I/lib/old.so"}));
    deleteFiles(toDelete);
    // Only files are deleted, so lib stays behind as an empty folder.
    EXPECT_EQ(listTree(tmp / "I"), (std::vector<std::string>{"bin", "bin/x", "lib"}));
}

// "/ppp/ppp..." of exactly `length` bytes (at least 2), components of at most 200.
std::string relativePath(size_t length)
{
    std::string rel;
    while (length > 0) {
        // The part and its slash use up part + 1 bytes. For 202 a full part of 200 would leave a
        // single byte, enough for a slash but no name, so 199 is taken and the remaining 2 become
        // "/p".
        const size_t part = length <= 201 ? length - 1 : length - 201 == 1 ? 199 : 200;
        rel += "/" + std::string(part, 'p');
        length -= part + 1;
    }
    return rel;
}

// A tree whose deepest directory lies 1023 bytes below the root and holds a
// directory: a path cut at 1023 bytes would land on one of its own ancestors
// and the scan would go round for ever.
TEST(UpdaterCopyPlan, PathsAreNeverCutAndTheScanEnds)
{
    TempDir tmp;
    const std::string root = tmp / "T";
    // The first half brings root plus path to exactly kMaxPath bytes, so the limit falls on the
    // end of a real folder. With a root of 20 bytes and a limit of 1023 the halves are 1003 and 20
    // bytes long.
    const std::string rel = relativePath(kMaxPath - root.size()) + relativePath(root.size());
    ASSERT_EQ(rel.size(), kMaxPath);
    fs::create_directories(root + rel + "/below");
    writeFile(root + "/top.txt", "top");
    writeFile(root + rel + "/deep.txt", "deep");

    std::vector<std::string> dirs;
    FilePairs files;
    EXPECT_FALSE(listdir(root, "", 0, dirs, files)) << "a path that does not fit is an error";
    // The tree holds fewer folders than this, so a larger number means that some were visited
    // again. ASSERT stops before the loop below goes through such a list.
    ASSERT_LT(dirs.size(), 16u);
    for (const auto& dir : dirs)
        EXPECT_TRUE(fs::is_directory(root + dir.substr(std::strlen(TR_UPDATER_INSTALL_DIR)))) << dir;
    for (const auto& [source, destination] : files) {
        EXPECT_TRUE(fs::is_regular_file(source)) << source;
        EXPECT_LE(destination.size(), kMaxPath);
    }
    // The file near the root is still listed although the call returned false; the one that lies
    // too deep is left out.
    EXPECT_EQ(files, (FilePairs{{root + "/top.txt", "/opt/trelvik/top.txt"}}));

    // As the installed tree: what lies too deep is neither listed nor cut.
    std::vector<std::string> toDelete;
    const FilePairs planned{{"src", root + "/top.txt"}};
    listdirForDelete(root, "", 0, const_cast<FilePairs&>(planned), toDelete);
    // The message is built only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(toDelete.empty()) << toDelete.front();
}

TEST(UpdaterCopyFile, CopiesContentAndReportsFailure)
{
    TempDir tmp;
    const std::string content(300000, 'q');
    writeFile(tmp / "a", content);
    EXPECT_TRUE(copyFile(tmp / "a", tmp / "b"));
    EXPECT_EQ(readFile(tmp / "b"), content);
    EXPECT_FALSE(copyFile(tmp / "missing", tmp / "c"));
    // A missing folder at the destination is a failure; copyFile does not create it.
    EXPECT_FALSE(copyFile(tmp / "a", tmp / "nodir/c"));
}

// The install's own copy: never in place, so a process that has the old file
// mapped (the updater its own libraries) keeps its image, and a link in the
// tree is replaced rather than written through.
TEST(UpdaterInstallFile, ReplacesByRenameKeepingTheModeOfTheOldFile)
{
    TempDir tmp;
    // Three pages of 4096 bytes, so the mapping reaches well past the 11 bytes of the new content.
    const std::string old(3 * 4096, 'o');
    writeFile(tmp / "new", "new content");
    writeFile(tmp / "tree/lib.so", old);
    const int fd = ::open((tmp / "tree/lib.so").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The mapping keeps the old file alive after the descriptor is closed and after its name has
    // gone to another file.
    void* map = ::mmap(nullptr, old.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_TRUE(installFile(tmp / "new", tmp / "tree/lib.so"));
    // A copy in place would have cut the file under the mapping: SIGBUS.
    EXPECT_EQ(std::string(static_cast<const char*>(map), old.size()), old);
    ::munmap(map, old.size());
    EXPECT_EQ(readFile(tmp / "tree/lib.so"), "new content");

    writeFile(tmp / "tree/bin/program", "old program");
    // A mode that differs from the 0644 of a new file, so the check shows that it was taken over
    // from the file being replaced.
    fs::permissions(tmp / "tree/bin/program", fs::perms(0750));
    EXPECT_TRUE(installFile(tmp / "new", tmp / "tree/bin/program"));
    EXPECT_EQ(fs::status(tmp / "tree/bin/program").permissions(), fs::perms(0750));
    EXPECT_TRUE(installFile(tmp / "new", tmp / "tree/fresh"));
    EXPECT_EQ(fs::status(tmp / "tree/fresh").permissions(), fs::perms(0644));

    writeFile(tmp / "outside", "keep");
    fs::create_symlink(tmp / "outside", tmp / "tree/link");
    EXPECT_TRUE(installFile(tmp / "new", tmp / "tree/link"));
    // The name must now be a plain file of its own, and the former target outside the tree must be
    // unchanged.
    EXPECT_FALSE(fs::is_symlink(tmp / "tree/link"));
    EXPECT_EQ(readFile(tmp / "tree/link"), "new content");
    EXPECT_EQ(readFile(tmp / "outside"), "keep");

    // A directory stays, and so does nothing of a failed copy.
    writeFile(tmp / "tree/dir/inside", "i");
    EXPECT_FALSE(installFile(tmp / "new", tmp / "tree/dir"));
    // A missing source must leave the earlier content in place, so the old file may not be given
    // up before the copy is complete.
    EXPECT_FALSE(installFile(tmp / "missing", tmp / "tree/fresh"));
    EXPECT_EQ(readFile(tmp / "tree/fresh"), "new content");
    // The full listing also shows that neither the successful nor the failed calls left a
    // temporary file in the tree.
    EXPECT_EQ(listTree(tmp / "tree"), (std::vector<std::string>{"bin", "bin/program", "dir", "dir/inside",
                                                                "fresh", "lib.so", "link"}));
}

TEST(UpdaterFreeSpace, WalksUpToAnExistingDirectory)
{
    TempDir tmp;
    uint64_t direct = 0, missing = 0;
    EXPECT_EQ(getUpdaterAvailableSpace(tmp.path(), &direct), 0);
    // None of the three last parts exists, so the search goes up to the temporary directory. The
    // two results are not compared with each other, as free space may change between the calls.
    EXPECT_EQ(tr_UpdaterGetFreeSapce(tmp / "not/yet/there.zip", &missing), 0);
    EXPECT_GT(direct, 0u);
    EXPECT_GT(missing, 0u);
    // Starts at 1 to show that a failed call sets the result to zero and does not leave it as it
    // was.
    uint64_t none = 1;
    EXPECT_EQ(getUpdaterAvailableSpace("no-such-relative-name", &none), 1);
    EXPECT_EQ(none, 0u);
}

} // namespace
