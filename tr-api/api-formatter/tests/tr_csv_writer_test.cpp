/*
 * Checks the text CCSVWriter puts into a stream, byte for byte. Each test builds an SBufferPack
 * over local memory, writes it to an in-memory stream and compares the whole result. Small packs
 * are compared with text spelled out by hand, large ones with lines built by snprintf, which sets
 * the standard for number formatting. The pack holds only addresses, so the memory behind it has
 * to stay alive and unresized until writeToStream() has returned.
 */
#include "tr_csv_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formatter_test_support.h"

using namespace tr_formatter_api;
using tr_formatter_test::memoryStream;

namespace {

// Long texts compare as their first differing line, `width` characters of
// each, rather than as two huge strings.
::testing::AssertionResult sameText(const std::string& actual, const std::string& expected, std::size_t width)
{
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    // The texts agree before `at`, so one line start serves both. For "CH1\r\n12" against
    // "CH1\r\n13" the difference is at 6, the line break at 4 and the line starts at 5. Without an
    // earlier line break rfind gives npos, and npos + 1 wraps to 0.
    const std::size_t line = actual.rfind('\n', at) + 1;
    return ::testing::AssertionFailure() << "first difference in line: " << actual.substr(line, width)
                                         << " expected " << expected.substr(line, width);
}

// Registers a vector as a channel without copying it: the sample count and address are those of
// this moment, so growing the vector afterwards would leave both stale. An empty name makes the
// header show the default one, such as CH1.
template <typename T>
void put(SBufferPack& pack, tr_channel_t channel, tr_bits_t bits, std::vector<T>& buffer,
         const std::string& name = "")
{
    pack.bits[channel] = bits;
    pack.samples[channel] = static_cast<std::uint32_t>(buffer.size());
    pack.data[channel] = buffer.data();
    pack.channelNames[channel] = name;
}

// Covers column order, mixed types and repeated writes at once: columns follow the channel order
// rather than the order of registration, and the second write to the same stream adds rows but no
// header.
TEST(FormatterCsv, FixtureBlocksGiveExactText)
{
    std::vector<std::uint32_t> index = {0, 1, 2};
    std::vector<double> time = {0.0, 0.0005, 0.001};
    std::vector<std::int32_t> ch1 = {5, -7, 0};
    std::vector<std::uint8_t> ch2 = {255, 0};
    std::vector<float> ch3 = {0.1f, -1.5f, 3.0f};
    std::vector<std::uint16_t> ch4 = {65535, 1, 0};
    std::vector<std::int64_t> ch5 = {std::numeric_limits<std::int64_t>::min(), -1, 7};
    std::vector<std::uint64_t> ch10 = {std::numeric_limits<std::uint64_t>::max(), 0, 42};
    SBufferPack pack;
    // Registered out of column order on purpose.
    put(pack, CH_10, UI64, ch10);
    put(pack, CH_2, UI8, ch2, "volts");
    put(pack, CH_5, I64, ch5);
    put(pack, INDEX, UI32, index);
    put(pack, CH_3, FLOAT, ch3);
    put(pack, TIME, DOUBLE, time);
    put(pack, CH_4, UI16, ch4);
    put(pack, CH_1, I32, ch1);

    // The fourth column ends in a 0 that ch2 does not hold: it has two samples where the others
    // have three, and the missing one is padded.
    const std::string rows = "0,0.000000,5,255,0.100000,65535,-9223372036854775808,18446744073709551615\r\n"
                             "1,0.000500,-7,0,-1.500000,1,-1,0\r\n"
                             "2,0.001000,0,0,3.000000,0,7,42\r\n";
    const std::string expected = "INDEX,TIME,CH1,volts,CH3,CH4,CH5,CH10\r\n" + rows + rows;

    CCSVWriter writer(1000);
    auto stream = memoryStream();
    EXPECT_TRUE(writer.writeToStream(&pack, &stream));
    EXPECT_TRUE(writer.writeToStream(&pack, &stream));
    EXPECT_EQ(stream.str(), expected);
}

TEST(FormatterCsv, HeaderIsWrittenAgainAfterReset)
{
    std::vector<std::int32_t> ch1 = {5, -7, 0};
    std::vector<std::uint32_t> index = {0, 1, 2};
    SBufferPack pack;
    put(pack, CH_1, I32, ch1);
    put(pack, INDEX, UI32, index);
    CCSVWriter writer(0);
    auto first = memoryStream();
    auto second = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &first));
    // Without this call the writer would still count the header as written, and the second stream
    // has to begin with its own.
    writer.resetHeaderInit();
    ASSERT_TRUE(writer.writeToStream(&pack, &second));
    const std::string text = "INDEX,CH1\r\n0,5\r\n1,-7\r\n2,0\r\n";
    EXPECT_EQ(first.str(), text);
    EXPECT_EQ(second.str(), text);
}

struct Shape {
    const char* what;
    std::vector<std::uint32_t> counts; // CH_1, CH_2, ... as UI8 channels
    // One name per entry of counts, "" for the default; the test reads them with at(), which
    // throws if one is missing.
    std::vector<std::string> names;
    std::string expected;
};

class FormatterCsvShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(FormatterCsvShapes, Text)
{
    const Shape& shape = GetParam();
    std::vector<std::vector<std::uint8_t>> buffers;
    SBufferPack pack;
    for (std::size_t c = 0; c < shape.counts.size(); ++c) {
        buffers.emplace_back(shape.counts[c]);
        for (std::uint32_t i = 0; i < shape.counts[c]; ++i) {
            // Makes each value show its channel and row: the first channel holds 10, 11, ... and
            // the second 20, 21, ..., so a swapped or shifted cell is visible in the text.
            buffers[c][i] = static_cast<std::uint8_t>(10 * (c + 1) + i);
        }
    }
    for (std::size_t c = 0; c < shape.counts.size(); ++c) {
        put(pack, static_cast<tr_channel_t>(c), UI8, buffers[c], shape.names.at(c));
    }
    CCSVWriter writer(0);
    auto stream = memoryStream();
    EXPECT_TRUE(writer.writeToStream(&pack, &stream));
    EXPECT_EQ(stream.str(), shape.expected);
}

// A pack without channels still gives a header line, which is then just the line end. Quotes
// appear only where needed: a space, bracket or semicolon leaves the name bare, while a quote
// inside a name is doubled and the whole cell enclosed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatterCsvShapes,
    ::testing::Values(Shape{"no channels", {}, {}, "\r\n"},
                      Shape{"channels without samples", {0, 0}, {"", ""}, "CH1,CH2\r\n"},
                      Shape{"short channel padded with 0",
                            {2, 4},
                            {"", ""},
                            "CH1,CH2\r\n10,20\r\n11,21\r\n0,22\r\n0,23\r\n"},
                      Shape{"names as given", {1, 1}, {"U [V]", "I;mA"}, "U [V],I;mA\r\n10,20\r\n"},
                      // A name holding the separator, a quote or a line break stays one cell.
                      Shape{"names quoted when needed",
                            {1, 1},
                            {"a,b", "say \"hi\""},
                            "\"a,b\",\"say \"\"hi\"\"\"\r\n10,20\r\n"}),
    [](const ::testing::TestParamInfo<Shape>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "names as given"
        // becomes "names_as_given". Names must also stay unique after the replacement.
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

struct Cell {
    tr_bits_t bits;
    // Raw bytes let one parameter list hold elements of every type; bytesOf() makes them in the
    // byte order of the machine.
    std::string bytes; // one element as stored in memory
    std::string text;
};

template <typename T>
std::string bytesOf(T value)
{
    std::string bytes(sizeof(T), '\0');
    std::memcpy(&bytes[0], &value, sizeof(T));
    return bytes;
}

class FormatterCsvCells : public ::testing::TestWithParam<Cell> {};

TEST_P(FormatterCsvCells, TextOfOneElement)
{
    std::string element = GetParam().bytes;
    SBufferPack pack;
    // The maps are filled directly because put() would take the string's length as the sample
    // count: a double would become 8 samples instead of 1.
    pack.bits[CH_1] = GetParam().bits;
    pack.samples[CH_1] = 1;
    pack.data[CH_1] = &element[0];
    pack.channelNames[CH_1] = "x";
    CCSVWriter writer(0);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    EXPECT_EQ(stream.str(), "x\r\n" + GetParam().text + "\r\n");
}

// The integers lie beyond the signed range of their width or at an extreme, so a wrong width or
// sign changes the text. 1.0 / 128 is 0.0078125, halfway between 0.007812 and 0.007813, and goes
// to the even last digit. -1e-9 rounds to zero but keeps its sign. The last case has a type value
// the writer does not know and expects 0, not the stored 77.
INSTANTIATE_TEST_SUITE_P(
    ElementTypes, FormatterCsvCells,
    ::testing::Values(
        Cell{UI8, bytesOf<std::uint8_t>(200), "200"}, Cell{UI16, bytesOf<std::uint16_t>(40000), "40000"},
        Cell{UI32, bytesOf<std::uint32_t>(4294967295u), "4294967295"},
        Cell{I32, bytesOf<std::int32_t>(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
        Cell{UI64, bytesOf<std::uint64_t>(10000000000000000000ull), "10000000000000000000"},
        Cell{I64, bytesOf<std::int64_t>(-1234567890123456789ll), "-1234567890123456789"},
        Cell{FLOAT, bytesOf<float>(0.1f), "0.100000"},
        Cell{FLOAT, bytesOf<float>(1e10f), "10000000000.000000"},
        Cell{DOUBLE, bytesOf<double>(-0.0), "-0.000000"}, Cell{DOUBLE, bytesOf<double>(-1e-9), "-0.000000"},
        Cell{DOUBLE, bytesOf<double>(1.0 / 128), "0.007812"}, // tie, kept even
        Cell{DOUBLE, bytesOf<double>(3.0 / 128), "0.023438"}, // tie, rounded to even
        Cell{DOUBLE, bytesOf<double>(999999.9999996), "1000000.000000"},
        Cell{DOUBLE, bytesOf<double>(1e15), "1000000000000000.000000"},
        Cell{DOUBLE, bytesOf<double>(std::numeric_limits<double>::infinity()), "inf"},
        Cell{DOUBLE, bytesOf<double>(-std::numeric_limits<double>::infinity()), "-inf"},
        Cell{DOUBLE, bytesOf<double>(std::numeric_limits<double>::quiet_NaN()), "nan"},
        Cell{DOUBLE, bytesOf<double>(-std::numeric_limits<double>::quiet_NaN()), "-nan"},
        Cell{static_cast<tr_bits_t>(99), bytesOf<std::uint64_t>(77), "0"}));

// Every integer type where the number of digits or of bits changes (powers of
// ten and of two, one either side, and their negatives), at its extremes, and
// random values of every length, against snprintf per cell.
template <typename T>
std::vector<T> integerEdges(std::mt19937_64& random)
{
    using Limits = std::numeric_limits<T>;
    const auto maximum = static_cast<std::uint64_t>(Limits::max());
    std::vector<T> values = {T(0), T(1), Limits::max(), Limits::min()};
    // Adds a magnitude and its negative where T can hold them. The negative side reaches one
    // further: for I32, 2147483648 is above the maximum, but less 1 it passes and gives the
    // minimum. Negating as unsigned avoids signed overflow.
    const auto add = [&](std::uint64_t magnitude) {
        if (magnitude <= maximum) {
            values.push_back(static_cast<T>(magnitude));
        }
        // -magnitude, down to the minimum of a signed type
        if (Limits::is_signed && magnitude != 0 && magnitude - 1 <= maximum) {
            values.push_back(static_cast<T>(static_cast<std::int64_t>(0 - magnitude)));
        }
    };
    std::uint64_t power = 1;
    // Twenty rounds reach 10 to the 19th, the largest power of ten in 64 bits. The multiplication
    // after the last round wraps, but its result is not used.
    for (int k = 0; k < 20; ++k, power *= 10) {
        add(power - 1);
        add(power);
        add(power + 1);
    }
    for (int k = 0; k < 64; ++k) {
        const std::uint64_t two = std::uint64_t{1} << k;
        add(two - 1);
        add(two);
        add(two + 1);
    }
    for (int i = 0; i < 20000; ++i) {
        // The random shift of 0 to 63 bits spreads the lengths; unshifted, nearly all values would
        // have 19 or 20 digits.
        const std::uint64_t bits = random() >> (random() % 64);
        T value;
        std::memcpy(&value, &bits, sizeof(T)); // the low bytes: any length the type has
        values.push_back(value);
        values.push_back(static_cast<T>(bits >> (8 * (8 - sizeof(T))))); // from the top: short ones too
    }
    return values;
}

template <typename T>
void expectIntegersAsPrintf(tr_bits_t bits)
{
    // A fixed seed for each type, such as 8 for UI32 and 9 for I32, makes a failure repeatable.
    std::mt19937_64 random(sizeof(T) * 2 + (std::numeric_limits<T>::is_signed ? 1 : 0));
    std::vector<T> values = integerEdges<T>(random);
    SBufferPack pack;
    put(pack, CH_1, bits, values);
    CCSVWriter writer(0);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    std::string expected = "CH1\r\n";
    char cell[32];
    for (T value : values) {
        // Widening to 64 bits lets two formats serve all the types, and prints 8-bit values as
        // numbers.
        if (std::numeric_limits<T>::is_signed) {
            std::snprintf(cell, sizeof(cell), "%lld", static_cast<long long>(value));
        } else {
            std::snprintf(cell, sizeof(cell), "%llu", static_cast<unsigned long long>(value));
        }
        expected += cell;
        expected += "\r\n";
    }
    ASSERT_TRUE(sameText(stream.str(), expected, 40));
}

// The types share one helper, so the trace is what names the failing one. A failed ASSERT there
// leaves only the helper, and the remaining types are still checked.
TEST(FormatterCsv, IntegerEdgesMatchPrintfExactly)
{
    {
        SCOPED_TRACE("UI8");
        expectIntegersAsPrintf<std::uint8_t>(UI8);
    }
    {
        SCOPED_TRACE("UI16");
        expectIntegersAsPrintf<std::uint16_t>(UI16);
    }
    {
        SCOPED_TRACE("UI32");
        expectIntegersAsPrintf<std::uint32_t>(UI32);
    }
    {
        SCOPED_TRACE("I32");
        expectIntegersAsPrintf<std::int32_t>(I32);
    }
    {
        SCOPED_TRACE("UI64");
        expectIntegersAsPrintf<std::uint64_t>(UI64);
    }
    {
        SCOPED_TRACE("I64");
        expectIntegersAsPrintf<std::int64_t>(I64);
    }
}

// Random and boundary values through the writer, against snprintf per cell.
TEST(FormatterCsv, NumbersMatchPrintfExactly)
{
    std::mt19937_64 random(20261216);
    std::vector<double> doubles;
    std::vector<float> floats;
    std::vector<std::int64_t> signedValues;
    std::vector<std::uint64_t> unsignedValues;
    // 8796093022208 is 2 to the 43rd and stands with its neighbouring doubles on either side. The
    // values around 1e-6 and those ending in 9999995 test rounding and its carry into higher
    // digits.
    const std::vector<double> edges = {0.0,
                                       -0.0,
                                       DBL_MIN,
                                       -DBL_MIN,
                                       DBL_TRUE_MIN,
                                       DBL_MAX,
                                       -DBL_MAX,
                                       0.5e-6,
                                       0.49999999e-6,
                                       1.5e-6,
                                       2.5e-6,
                                       0.9999995,
                                       9.9999995,
                                       8796093022208.0,
                                       8796093022207.9990234375,
                                       std::nextafter(8796093022208.0, 1e300),
                                       1e13,
                                       2e18,
                                       1e19};
    for (double e : edges) {
        doubles.push_back(e);
        doubles.push_back(-e);
    }
    // For odd k, k / 128 has seven decimals ending in 5, as in 0.0078125. The second series moves
    // in steps of about 0.00000095, just under one unit of the last printed digit.
    for (int k = 0; k < 4096; ++k) {
        doubles.push_back(k / 128.0); // exact ties of the sixth decimal
        doubles.push_back(std::ldexp(static_cast<double>(k), -20));
    }
    std::uniform_int_distribution<int> exponent(-40, 50);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t bits = random();
        double anyDouble;
        std::memcpy(&anyDouble, &bits, sizeof(anyDouble));
        // Random bits give every kind of double, NaN included, but mostly huge or tiny ones; the
        // next line fills in the ordinary magnitudes.
        doubles.push_back(anyDouble);
        doubles.push_back(std::ldexp(unit(random), exponent(random)));
        // The division leaves six decimals and the addition goes half a unit beyond: 12.345678
        // becomes about 12.3456785.
        doubles.push_back(std::round(unit(random) * 1e12) / 1e6 + 0.5e-6); // near decimal ties
        std::uint32_t floatBits = static_cast<std::uint32_t>(random());
        float anyFloat;
        std::memcpy(&anyFloat, &floatBits, sizeof(anyFloat));
        floats.push_back(anyFloat);
        floats.push_back(static_cast<float>(std::ldexp(unit(random), exponent(random))));
        signedValues.push_back(static_cast<std::int64_t>(random() >> (random() % 64)));
        unsignedValues.push_back(random() >> (random() % 64));
    }
    signedValues.push_back(std::numeric_limits<std::int64_t>::min());
    signedValues.push_back(std::numeric_limits<std::int64_t>::max());

    SBufferPack pack;
    put(pack, CH_1, DOUBLE, doubles);
    put(pack, CH_2, FLOAT, floats);
    put(pack, CH_3, I64, signedValues);
    put(pack, CH_4, UI64, unsignedValues);
    CCSVWriter writer(0);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));

    std::string expected = "CH1,CH2,CH3,CH4\r\n";
    // The longest text is that of -DBL_MAX: a sign, 309 digits, the point and six decimals, 317
    // characters.
    char cell[400];
    // Past the end of a column the writer pads with a bare 0, even for floating point, so no
    // format is applied. Callers pass a dummy value there because the argument is evaluated before
    // this check.
    const auto add = [&](std::size_t count, std::size_t i, const char* format, auto value) {
        if (i < count) {
            std::snprintf(cell, sizeof(cell), format, value);
            expected += cell;
        } else {
            expected += '0';
        }
    };
    // doubles is the longest column and so sets the number of rows; the other three run out
    // earlier and test the padding.
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        add(doubles.size(), i, "%f", i < doubles.size() ? doubles[i] : 0.0);
        expected += ',';
        add(floats.size(), i, "%f", i < floats.size() ? static_cast<double>(floats[i]) : 0.0);
        expected += ',';
        add(signedValues.size(), i, "%" PRId64, i < signedValues.size() ? signedValues[i] : 0);
        expected += ',';
        add(unsignedValues.size(), i, "%" PRIu64, i < unsignedValues.size() ? unsignedValues[i] : 0);
        expected += "\r\n";
    }
    ASSERT_TRUE(sameText(stream.str(), expected, 120));
}

} // namespace
