// Temporary directories and the file helpers on the real file system.
#include "tr_testing/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

TEST(TrTestingTempDir, IsMadeUnderTheBaseAndRemovedWithEverythingBelow)
{
    const tr_testing::TempDir base;
    std::string path;
    {
        const tr_testing::TempDir dir(base.path());
        path = dir.path();
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(base.path()));
        EXPECT_TRUE(fs::is_directory(path));
        // The mask leaves the nine rwx bits, which must be exactly 0700: nothing for group or
        // others.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        tr_testing::writeFile(dir / "a/b/c.txt", "deep");
        fs::create_symlink("/", dir / "root-link");
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists("/bin")) << "a link below is removed, not followed";
}

TEST(TrTestingTempDir, DefaultsToTmpdir)
{
    const tr_testing::TempDir base;
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the text old points to; afterwards old only tells
    // whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", base.path().c_str(), 1);
    // The temporary directory is gone at the end of this statement; the comparison below works on
    // the path text alone.
    const std::string made = tr_testing::TempDir().path();
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(base.path()));
}

TEST(TrTestingTempDir, MissingBaseIsAnError)
{
    EXPECT_THROW(tr_testing::TempDir("/nonexistent/base"), std::runtime_error);
}

TEST(TrTestingFiles, WriteAndReadWholeFilesWithAnyBytes)
{
    const tr_testing::TempDir dir;
    // The length keeps what follows the NUL: 5 bytes for "line\n", the NUL, 3 for "nul" and 0xff
    // make 10.
    const std::string text("line\n\0nul\xff", 10);
    tr_testing::writeFile(dir / "new/parents/text", text);
    EXPECT_EQ(tr_testing::readFile(dir / "new/parents/text"), text);

    const std::vector<uint8_t> bytes{0, 1, 0xfe, 0xff, '\n'};
    tr_testing::writeFile(dir / "bytes", bytes);
    EXPECT_EQ(tr_testing::readBytes(dir / "bytes"), bytes);

    tr_testing::writeFile(dir / "bytes", "short");
    EXPECT_EQ(tr_testing::readFile(dir / "bytes"), "short") << "replaced, not overwritten in place";
}

TEST(TrTestingFiles, FailuresAreErrorsNotEmptyResults)
{
    const tr_testing::TempDir dir;
    EXPECT_THROW(tr_testing::readFile(dir / "missing"), std::runtime_error);
    EXPECT_THROW(tr_testing::readBytes(dir / "missing"), std::runtime_error);
    tr_testing::writeFile(dir / "file", "x");
    // "file" is a regular file, so it cannot serve as the parent directory of "below".
    EXPECT_THROW(tr_testing::writeFile(dir / "file/below", "x"), std::runtime_error);
}

TEST(TrTestingFiles, ExistsSeesDanglingLinks)
{
    const tr_testing::TempDir dir;
    // The target is never created: a check that followed the link would call the link itself
    // missing.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(tr_testing::exists(dir / "dangling"));
    EXPECT_FALSE(tr_testing::exists(dir / "nowhere"));
}

TEST(TrTestingFiles, ListTreeIsRelativeSortedAndDoesNotFollowLinks)
{
    const tr_testing::TempDir dir;
    tr_testing::writeFile(dir / "b/z", "");
    tr_testing::writeFile(dir / "a", "");
    fs::create_directory(dir / "b/empty");
    // Following this link would add "link/empty" and "link/z" to the list.
    fs::create_directory_symlink(dir / "b", dir / "link");
    EXPECT_EQ(tr_testing::listTree(dir.path()),
              (std::vector<std::string>{"a", "b", "b/empty", "b/z", "link"}));
    // A missing root gives an empty list, not an exception as in readFile and readBytes.
    EXPECT_TRUE(tr_testing::listTree(dir / "missing").empty());
}

} // namespace
