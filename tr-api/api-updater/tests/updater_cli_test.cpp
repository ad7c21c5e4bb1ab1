// The updater program's command line and console display.
#include "console.h"
#include "options.h"
#include "program.h"

#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <algorithm>

namespace {

Options parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "updater");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return parseOptions(static_cast<int>(args.size()), argv.data());
}

TEST(UpdaterCli, FormatFileSize)
{
    EXPECT_EQ(formatFileSize(0), "0 B");
    EXPECT_EQ(formatFileSize(1023), "1023.00 B");
    EXPECT_EQ(formatFileSize(1024), "1.00 KB");
    EXPECT_EQ(formatFileSize(1536), "1.50 KB");
    EXPECT_EQ(formatFileSize(0.25), "0.25 B");
    EXPECT_EQ(formatFileSize(5.0 * 1024 * 1024 * 1024 * 1024 * 1024), "5120.00 TB");
}

TEST(UpdaterCli, BarCells)
{
    const std::string cells = progressCells(0.453);
    EXPECT_EQ(cells.size(), 50u);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), '='), 22);
    EXPECT_EQ(cells[22], '>');
    EXPECT_EQ(std::count(cells.begin(), cells.end(), ' '), 27);
    EXPECT_EQ(progressCells(1.0), std::string(50, '='));
}

TEST(UpdaterCli, BarTexts)
{
    EXPECT_EQ(downloadBarText(512, 1024, 2048),
              "\033[2K\r[" + progressCells(0.5) + "] 50.0% (512.00 B / 1.00 KB) [2.00 KB/s]");
    EXPECT_EQ(downloadBarText(512, 1024, 1.0 / 0.0),
              "\033[2K\r[" + progressCells(0.5) + "] 50.0% (512.00 B / 1.00 KB) ");
    EXPECT_EQ(fileBarText("Unzip   ", 3, 4), "\33[2K\rUnzip   [" + progressCells(0.75) + "] 75.0% (3/4)");
}

struct ValidCase {
    std::string text;
    bool url;
    bool file;
};

class UpdaterCliValidators : public ::testing::TestWithParam<ValidCase> {};

TEST_P(UpdaterCliValidators, UrlsAndFileNames)
{
    EXPECT_EQ(isValidURL(GetParam().text), GetParam().url) << GetParam().text;
    EXPECT_EQ(isValidFileName(GetParam().text), GetParam().file) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterCliValidators,
    ::testing::Values(ValidCase{"https://host/dir/ecosystem-2.07-48-abcdef012.zip", true, false},
                      ValidCase{"HTTP://host/x.ZIP", true, false},
                      ValidCase{"ftp://host/x.zip", false, false},
                      ValidCase{"https://host/x.zip.html", false, false},
                      ValidCase{"https://host/with space.zip", false, false},
                      ValidCase{"ecosystem-2.07-48-abcdef012.zip", false, true},
                      ValidCase{"ECOSYSTEM-2.07-48-ABCDEF012.ZIP", false, true},
                      ValidCase{"ecosystem-2.07-48-abcdef012_0123456ab.zip", false, true},
                      ValidCase{"ecosystem-2.7-48-abcdef012.zip", false, false},
                      ValidCase{"ecosystem-2.07-48-abcdef01.zip", false, false},
                      ValidCase{"48", false, false}));

TEST(UpdaterCli, ServerAddressesFromTheEnvironment)
{
    for (const char* good : {"http://127.0.0.1:8080", "https://downloads.example", "HTTPS://host/mirror/"})
        EXPECT_TRUE(isValidServerAddress(good)) << good;
    for (const char* bad : {"", "ftp://host", "file:///opt", "https://user:pass@host", "https://host/a b",
                            "https://host/?q=1", "https://host#x", "https://", "host:8080"})
        EXPECT_FALSE(isValidServerAddress(bad)) << bad;
}

TEST(UpdaterCli, ModesAndArguments)
{
    Options o = parse({"-n", "ecosystem-2.07-48-abcdef012.zip", "-v"});
    EXPECT_EQ(o.mode, MODE_DOWNLOAD_NB);
    EXPECT_EQ(o.serverFile, "ecosystem-2.07-48-abcdef012.zip");
    EXPECT_TRUE(o.verbose);
    o = parse({"--install=48"});
    EXPECT_EQ(o.mode, MODE_INSTALL);
    EXPECT_EQ(o.installNumber, "48");
    o = parse({"-t", "12", "-a", "user:"});
    EXPECT_EQ(o.mode, MODE_DOWNLOAD_PROD);
    EXPECT_EQ(o.serverNumber, "12");
    EXPECT_EQ(o.user, "user");
    EXPECT_EQ(o.password, "");
    EXPECT_FALSE(o.showUsage);
    o = parse({"-w"});
    EXPECT_EQ(o.mode, MODE_NONE);
    EXPECT_TRUE(o.webcontrol);
}

TEST(UpdaterCli, Md5EndsTheParse)
{
    const Options o = parse({"-m", "a,,b", "-l"});
    EXPECT_EQ(o.mode, MODE_MD5);
    EXPECT_EQ(o.files, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_FALSE(o.showUsage);
}

struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
};

class UpdaterCliErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UpdaterCliErrors, ShowUsageWithTheMessage)
{
    tr_testing::StderrCapture stderrCapture;
    const Options o = parse(GetParam().args);
    EXPECT_EQ(stderrCapture.stop(), GetParam().message);
    EXPECT_TRUE(o.showUsage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterCliErrors,
    ::testing::Values(ErrorCase{{"-l", "-r"}, "Key combination error.\n"},
                      ErrorCase{{"-d", "ftp://h/x.zip"}, "Error key --get: ftp://h/x.zip\n"},
                      ErrorCase{{"-d", "https://h/x.tar"}, "Error key --get: https://h/x.tar\n"},
                      ErrorCase{{"-a", "nocolon"}, "Error key --get: --auth\n"},
                      ErrorCase{{"-a", "u:p:secret"}, "Error key --get: --auth\n"},
                      ErrorCase{{"-n", ""}, "Error key --get: \n"}));

TEST(UpdaterCli, UnknownOptionStopsTheParse)
{
    const Options o = parse({"-x", "-l"});
    EXPECT_EQ(o.unknownOption, '?');
    EXPECT_EQ(o.mode, MODE_NONE);
}

} // namespace
