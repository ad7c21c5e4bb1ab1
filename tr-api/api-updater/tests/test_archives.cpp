// Real archives for the tests, made with zip, md5sum and Python's zipfile.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace tr_test {

void makeZip(const std::string &archive, const std::map<std::string, std::string> &files)
{
    TempDir tree;
    fs::create_directories(fs::path(archive).parent_path());
    std::vector<std::string> argv{"zip", "-q", "-X", "-r", archive};
    for (const auto &[name, content] : files) {
        writeFile(tree / name, content);
        argv.push_back(name);
    }
    RunResult r = run(argv, tree.path());
    ASSERT_EQ(r.status, 0) << r.out;
}

void makePyZip(const std::string &archive, const std::vector<std::string> &names)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto &name : names)
        entries.emplace_back(name, "payload " + name);
    makePyZipEntries(archive, entries);
}

void makePyZipEntries(const std::string &archive,
                      const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string script = "import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                         "    for i in range(2, len(sys.argv), 2):\n"
                         "        z.writestr(sys.argv[i], sys.argv[i + 1])\n";
    fs::create_directories(fs::path(archive).parent_path());
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script, archive};
    for (const auto &[name, content] : entries) {
        argv.push_back(name);
        argv.push_back(content);
    }
    RunResult r = run(argv);
    ASSERT_EQ(r.status, 0) << r.out;
}

void makeEcosystem(const std::string &archive, const std::map<std::string, std::string> &extra)
{
    TempDir tree;
    std::map<std::string, std::string> files = extra;
    files["boot.bin"] = "boot loader image " + archive;
    files["u-boot.scr"] = "boot script";
    files["uImage"] = std::string(5000, 'k') + "kernel";
    for (const auto &name : {"boot.bin", "u-boot.scr", "uImage"})
        writeFile(tree / name, files[name]);
    RunResult sums = run({"md5sum", "boot.bin", "u-boot.scr", "uImage"}, tree.path());
    ASSERT_EQ(sums.status, 0) << sums.out;
    files["md5.txt"] = sums.out;
    makeZip(archive, files);
}

} // namespace tr_test
