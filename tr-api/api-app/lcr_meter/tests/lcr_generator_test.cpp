// CLCRGenerator's sequences against the simulated board API: each call made
// to fail in turn, with the calls made, the "[E]" line and the code.
#include "source_line.h"

#include <lcr_generator.h>
#include <tr_board_api.h>
#include <tr_board_sim.h>
#include <tr_testing/stderr_capture.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One board call in its two spellings. The log holds the argument values, as in "tr_GenAmp(0,
// 0.25)", while the error line holds the source text, "tr_GenAmp(channel, m_amplitude)".
struct Step {
    std::string call; // as the simulation logs it
    std::string text; // as the "[E]" line names it
};

struct Sequence {
    std::string name; // "start", ...
    std::function<int(CLCRGenerator&)> run;
    // In the order the generator makes them: the tests compare the whole log with this list, so a
    // call added to or moved in a sequence must be changed here too.
    std::vector<Step> steps; // all calls of a run that succeeds
};

// Settings that show each argument: freq 1000, amplitude 0.25, offset 0.125.
std::vector<Sequence> sequences()
{
    // The numbers must agree with what SetUp stores. All three are exact as floats, so the logged
    // text shows no rounding digits.
    return {
        {"start",
         [](CLCRGenerator& g) { return g.start(); },
         {{"tr_GenReset()", "tr_GenReset()"},
          {"tr_GenAmp(0, 0.25)", "tr_GenAmp(channel, m_amplitude)"},
          {"tr_GenOffset(0, 0.125)", "tr_GenOffset(channel, m_offset)"},
          {"tr_GenWaveform(0, 0)", "tr_GenWaveform(channel, TR_WAVEFORM_SINE)"},
          {"tr_GenFreq(0, 1000)", "tr_GenFreq(channel, m_freq)"},
          {"tr_GenOutEnable(0)", "tr_GenOutEnable(channel)"},
          {"tr_GenResetTrigger(0)", "tr_GenResetTrigger(channel)"}}},
        {"setSettings",
         [](CLCRGenerator& g) { return g.setSettings(); },
         {{"tr_GenAmp(0, 0.25)", "tr_GenAmp(channel, m_amplitude)"},
          {"tr_GenOffset(0, 0.125)", "tr_GenOffset(channel, m_offset)"},
          {"tr_GenFreqDirect(0, 1000)", "tr_GenFreqDirect(channel, m_freq)"},
          {"tr_GenResetTrigger(0)", "tr_GenResetTrigger(channel)"}}},
        {"stop",
         [](CLCRGenerator& g) { return g.stop(); },
         {{"tr_GenOutDisable(0)", "tr_GenOutDisable(TR_CH_1)"},
          {"tr_GenOutDisable(1)", "tr_GenOutDisable(TR_CH_2)"}}},
    };
}

// Cuts "tr_GenAmp(0, 0.25)" down to "tr_GenAmp", the form failCall takes.
std::string callName(const std::string& call)
{
    return call.substr(0, call.find('('));
}

// Builds the full expected stderr text for one failed call, including the source line of that call
// in lcr_generator.cpp.
std::string errorLine(const std::string& sequence, const std::string& text, const std::string& apiText)
{
    const std::string signature = "int CLCRGenerator::" + sequence + "()";
    // The line is looked up in the source, not written down, so edits that move the code don't
    // break the tests. The quotes around the text make the search match the string argument of
    // LCR_GEN_CALL and not the call written before it.
    const int line =
        lcr_test::sourceLine(LCR_GENERATOR_SOURCE, "CLCRGenerator::" + sequence, "\"" + text + "\"");
    // Two newlines: one is in the format text of LCR_GEN_CALL, the other is added by the logging.
    return "[E] {lcr_generator.cpp:" + signature + "}(" + std::to_string(line) + ") " + text +
           " returned \"" + apiText + "\"\n\n";
}

// The setters make no board calls, so each test begins with an empty call log and a generator
// holding the values that sequences() expects.
class GeneratorSequence : public ::testing::Test {
protected:
    void SetUp() override
    {
        tr_board_sim::reset();
        generator.setFreq(1000);
        generator.setAmplitude(0.25f);
        generator.setOffset(0.125f);
    }
    CLCRGenerator generator;
};

TEST_F(GeneratorSequence, EachCallFailingInTurnEndsTheSequenceWithItsCodeAndOneLine)
{
    // Seven steps of start, four of setSettings and two of stop give 13 runs, each with a
    // different call failing.
    for (const Sequence& s : sequences()) {
        for (size_t failing = 0; failing < s.steps.size(); failing++) {
            SCOPED_TRACE(s.name + " failing at step " + std::to_string(failing));
            // The log compared below must hold this run only. The generator is a separate object
            // and keeps its settings through the reset.
            tr_board_sim::reset();
            // Earlier calls of the same name (stop's two disables) go through.
            const std::string name = callName(s.steps[failing].call);
            // For stop failing at step 1, step 0 has the same name, so earlier is 1 and the first
            // disable goes through. Whole names are compared: tr_GenReset does not count as an
            // earlier tr_GenResetTrigger.
            int earlier = 0;
            for (size_t i = 0; i < failing; i++)
                earlier += callName(s.steps[i].call) == name;
            tr_board_sim::failCall(name, tr_board_sim::CODE_FAILED, earlier);
            tr_testing::StderrCapture capture;
            const int code = s.run(generator);
            const std::string err = capture.stop();

            std::vector<std::string> made;
            // Up to and including the failing step, since a call scripted to fail is logged as
            // well; a longer log would mean the sequence went on after the failure.
            for (size_t i = 0; i <= failing; i++)
                made.push_back(s.steps[i].call);
            EXPECT_EQ(code, tr_board_sim::CODE_FAILED);
            EXPECT_EQ(tr_board_sim::calls(), made);
            EXPECT_EQ(err, errorLine(s.name, s.steps[failing].text, "Operation failed"));
        }
    }
}

TEST_F(GeneratorSequence, SucceedsWithEveryCallInOrderAndNoLine)
{
    // Each sequence runs on a freshly reset board, so setSettings and stop are seen to succeed
    // without a start before them.
    for (const Sequence& s : sequences()) {
        SCOPED_TRACE(s.name);
        tr_board_sim::reset();
        tr_testing::StderrCapture capture;
        EXPECT_EQ(s.run(generator), 0);
        EXPECT_EQ(capture.stop(), "");
        std::vector<std::string> all;
        for (const Step& step : s.steps)
            all.push_back(step.call);
        EXPECT_EQ(tr_board_sim::calls(), all);
    }
}

TEST_F(GeneratorSequence, StopFailingOnChannelOneLeavesChannelTwoOn)
{
    // Both outputs are switched on through the API itself, because start() would enable channel 1
    // only.
    ASSERT_EQ(tr_GenOutEnable(TR_CH_1), 0);
    ASSERT_EQ(tr_GenOutEnable(TR_CH_2), 0);
    tr_board_sim::failCall("tr_GenOutDisable", tr_board_sim::CODE_CHANNEL);
    tr_testing::StderrCapture capture;
    EXPECT_EQ(generator.stop(), tr_board_sim::CODE_CHANNEL);
    EXPECT_EQ(capture.stop(), errorLine("stop", "tr_GenOutDisable(TR_CH_1)", "Invalid output channel"));
    EXPECT_TRUE(tr_board_sim::channel(1).enabled);

    // Code 0 ends the script, so the second stop gets through both disables.
    tr_board_sim::failCall("tr_GenOutDisable", 0);
    EXPECT_EQ(generator.stop(), 0);
    EXPECT_FALSE(tr_board_sim::channel(0).enabled);
    EXPECT_FALSE(tr_board_sim::channel(1).enabled);
}

TEST_F(GeneratorSequence, RefusedValueReturnsTheApiCodeWithoutTouchingTheOffset)
{
    generator.setAmplitude(2.0f); // beyond the simulated board's 1 V
    tr_testing::StderrCapture capture;
    EXPECT_EQ(generator.start(), tr_board_sim::CODE_RANGE);
    EXPECT_EQ(capture.stop(), errorLine("start", "tr_GenAmp(channel, m_amplitude)", "Value out of range"));
    // The log ends with the refused amplitude: the offset of 0.125 from SetUp was never sent.
    EXPECT_EQ(tr_board_sim::calls(), (std::vector<std::string>{"tr_GenReset()", "tr_GenAmp(0, 2)"}));
}

TEST_F(GeneratorSequence, NullErrorTextIsPrintedEmpty)
{
    tr_board_sim::failCall("tr_GenReset", 99); // a code the API has no text for
    // The simulation returns null as the text for 99, and errorText turns it into an empty string
    // before it reaches the "%s" of the line.
    tr_testing::StderrCapture capture;
    EXPECT_EQ(generator.start(), 99);
    EXPECT_EQ(capture.stop(), errorLine("start", "tr_GenReset()", ""));
}

TEST_F(GeneratorSequence, FrequencyGoesToGenFreqAsFloat)
{
    generator.setFreq(16777217); // 2^24 + 1: the nearest float is 2^24
    ASSERT_EQ(generator.start(), 0);
    // Index 4 is the fifth call of start. 16777217 lies halfway between two floats, and the tie
    // goes to the even one, 16777216.
    EXPECT_EQ(tr_board_sim::calls()[4], "tr_GenFreq(0, 16777216)");
    EXPECT_EQ(tr_board_sim::channel(0).frequency, 16777216.0f);
    EXPECT_TRUE(tr_board_sim::channel(0).enabled);
    EXPECT_EQ(tr_board_sim::channel(0).triggerResets, 1);
}

TEST_F(GeneratorSequence, FrequencyGoesToGenFreqDirectUnconverted)
{
    generator.setFreq(16777217); // no float holds it
    ASSERT_EQ(generator.setSettings(), 0);
    EXPECT_EQ(tr_board_sim::calls()[2], "tr_GenFreqDirect(0, 16777217)");
    // The simulated channel reports its frequency as a float, so the rounded value shows up here;
    // only the log line above proves that the integer was passed.
    EXPECT_EQ(tr_board_sim::channel(0).frequency, 16777216.0f);

    // The board's range check sees the integer too.
    generator.setFreq(62500001);
    // Floats of this size are 4 apart, so 62500001 would have become 62500000 on the way through a
    // float.
    tr_testing::StderrCapture capture;
    EXPECT_EQ(generator.setSettings(), tr_board_sim::CODE_RANGE);
    EXPECT_EQ(capture.stop(),
              errorLine("setSettings", "tr_GenFreqDirect(channel, m_freq)", "Value out of range"));
    // The refused call left the frequency of the previous setSettings in place.
    EXPECT_EQ(tr_board_sim::channel(0).frequency, 16777216.0f);
}

// Uses its own object without the fixture, whose SetUp would already have replaced the defaults
// under test.
TEST(Generator, ConstructionAndSettings)
{
    CLCRGenerator g;
    EXPECT_EQ(g.getFreq(), 10u);
    EXPECT_EQ(g.getAmplitude(), 0.5f);
    EXPECT_EQ(g.getOffset(), 0.0f);
    g.setFreq(5000);
    g.setAmplitude(0.75f);
    g.setOffset(-0.25f);
    EXPECT_EQ(g.getFreq(), 5000u);
    EXPECT_EQ(g.getAmplitude(), 0.75f);
    EXPECT_EQ(g.getOffset(), -0.25f);
    g.setDefault(); // only the frequency goes back
    EXPECT_EQ(g.getFreq(), 10u);
    EXPECT_EQ(g.getAmplitude(), 0.75f);
    EXPECT_EQ(g.getOffset(), -0.25f);
}

} // namespace
