/*
 * Checks the text that the diagnostic macros write to stderr: each test captures stderr around one
 * call and compares what was caught with the expected prefix and message.
 */
#include "tr_diag.h"

#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <string>

extern "C" int tr_diag_test_from_c(int value);

namespace {

struct Probe {
    int report(const char* what) const
    {
        TR_ERROR("bad %s: %d", what, 42);
        // The macro must stay on the line directly above, since the expected line number is
        // counted back from here.
        return __LINE__ - 1;
    }
};

TEST(TrDiag, ErrorLineNamesFileSignatureAndLine)
{
    tr_testing::StderrCapture stderrCapture;
    const int line = Probe().report("value");
    const std::string out = stderrCapture.stop();
    EXPECT_EQ(out, "[E] {tr_diag_test.cpp:int {anonymous}::Probe::report(const char*) const}(" +
                       std::to_string(line) + ") bad value: 42\n");
}

TEST(TrDiag, WarningFromC)
{
    tr_testing::StderrCapture stderrCapture;
    const int line = tr_diag_test_from_c(7);
    const std::string out = stderrCapture.stop();
    EXPECT_EQ(out, "[W] {tr_diag_c.c:tr_diag_test_from_c}(" + std::to_string(line) + ") from C 7\n");
}

TEST(TrDiag, MessageIsCutAt1023Characters)
{
    const std::string longText(3000, 'x');
    tr_testing::StderrCapture stderrCapture;
    TR_WARNING("%s", longText.c_str());
    const std::string out = stderrCapture.stop();
    // The first ") " closes the prefix, so the message begins two characters after it.
    const auto start = out.find(") ") + 2;
    EXPECT_EQ(out.substr(start), std::string(1023, 'x') + "\n");
}

} // namespace
