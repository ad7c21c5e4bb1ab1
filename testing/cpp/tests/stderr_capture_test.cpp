// Capturing the test process's own standard error.
#include "tr_testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What descriptor 2 refers to.
std::pair<dev_t, ino_t> stderrFile()
{
    // Device and inode together identify a file, so equal pairs mean that descriptor 2 refers to
    // the same one again.
    struct stat info {};
    EXPECT_EQ(::fstat(2, &info), 0);
    return {info.st_dev, info.st_ino};
}

TEST(TrTestingStderrCapture, TakesEveryWayOfWritingAndGivesTheDescriptorBack)
{
    const auto before = stderrFile();
    tr_testing::StderrCapture capture;
    EXPECT_NE(stderrFile(), before);
    std::fprintf(stderr, "[E] stdio %d\n", 1);
    std::cerr << "[W] stream\n";
    // Writes to the descriptor directly, past stdio and iostream, and from another thread; the
    // join puts it before stop.
    std::thread([] { ASSERT_EQ(::write(2, "raw\n", 4), 4); }).join();
    EXPECT_EQ(capture.stop(), "[E] stdio 1\n[W] stream\nraw\n");
    EXPECT_EQ(stderrFile(), before);
    EXPECT_EQ(capture.stop(), "");
}

TEST(TrTestingStderrCapture, TextSoFarLeavesTheCaptureRunning)
{
    tr_testing::StderrCapture capture;
    std::fputs("one\n", stderr);
    EXPECT_EQ(capture.text(), "one\n");
    std::fputs("two\n", stderr);
    // The result holds everything since the start, including the "one" that text already returned.
    EXPECT_EQ(capture.stop(), "one\ntwo\n");
}

TEST(TrTestingStderrCapture, EndsWithItsScopeAndNestsInScopeOrder)
{
    const auto before = stderrFile();
    {
        tr_testing::StderrCapture outer;
        std::fputs("outer\n", stderr);
        {
            tr_testing::StderrCapture inner;
            std::fputs("inner\n", stderr);
            EXPECT_EQ(inner.text(), "inner\n");
        }
        std::fputs("outer again\n", stderr);
        // "inner" is absent: the nested capture took it, and its destructor gave the descriptor
        // back to this one before the next line was written.
        EXPECT_EQ(outer.text(), "outer\nouter again\n");
    }
    EXPECT_EQ(stderrFile(), before);
}

} // namespace
