// What needs no device: texts, version, argument checks that must stop
// before any system call, the SPI message model and the DAC's local copy.
#include <i2c-helper.h>
#include <led_system.h>
#include <mcp47x6.h>
#include <sensors.h>
#include <spi-helper.h>
#include <tr_hw.h>

#include <tr_testing/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The plain int parameter lets the tests pass values no enumerator has, such as mode 4 or parity
// -1. Casting such a value to an enum in C++ can be undefined behaviour, so the tests use these
// entry points instead.
extern "C" int hw_spi_set_mode_from_c(int mode);
extern "C" int hw_uart_set_parity_from_c(int mode);

using ::testing::HasSubstr;

namespace {

// The table pairs each code with its exact text. The last four rows probe values without a text of
// their own: 12 lies just below 13, 79 just above 78, 1 just above OK, and -1 is negative. Only
// listed codes are tested, so a new code needs its own row.
TEST(HwErrorText, EveryCodeHasItsText)
{
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {0, "OK"},
        {13, "Bad alloc."},
        {14, "Timeout read from uart."},
        {15, "Invalid parameter value."},
        {16, "Unsupported Feature."},
        {25, "Failed to init uart."},
        {26, "Failed read from uart."},
        {27, "Failed write to uart."},
        {28, "Failed set settings to uart."},
        {29, "Failed get settings from uart."},
        {40, "Failed to init SPI."},
        {41, "Failed get settings from SPI."},
        {42, "Failed set settings to SPI."},
        {43, "Failed SPI read/write."},
        {44, "Failed SPI message not init."},
        {45, "Failed index SPI message out of range."},
        {60, "Failed to init I2C."},
        {61, "Failed to read from I2C."},
        {62, "Failed to write to I2C."},
        {63, "Failed to set slave mode for I2C."},
        {64, "Failed I2C. Buffer is NULL."},
        {65, "I2C device not initialized. Call i2c_InitDevice() first."},
        {66, "I2C device address out of range [0x03-0x77]."},
        {67, "I2C device path too long."},
        {68, "I2C mutex lock failed."},
        {69, "I2C mutex unlock failed."},
        {70, "I2C invalid buffer length. Must be > 0 and <= 32 for SMBUS."},
        {71, "I2C timeout occurred. Device did not respond in time."},
        {72, "I2C NACK received. Device rejected the operation."},
        {73, "I2C bus is busy. Try again later."},
        {74, "I2C arbitration lost. Another master is using the bus."},
        {75, "I2C invalid register address."},
        {76, "I2C device not responding. Check connection and address."},
        {77, "I2C invalid speed setting."},
        {78, "I2C invalid slave address."},
        {12, "Unknown error"},
        {-1, "Unknown error"},
        {79, "Unknown error"},
        {1, "Unknown error"},
    };
    // All rows share one expectation, so the streamed code is what tells a failing row from the
    // others.
    for (const Case& c : cases) {
        EXPECT_STREQ(tr_HwGetError(c.code), c.text) << "code " << c.code;
    }
}

// The comparison covers the whole string, so release number and revision must change here together
// with the library.
TEST(HwVersion, ReleaseAndRevision)
{
    EXPECT_STREQ(tr_HwGetVersion(), "3.03-903 (307d7a67b)");
    // Rewritten on every call: a caller's scribble does not stick.
    char* text = const_cast<char*>(tr_HwGetVersion());
    // Writing through the const_cast is defined only while the returned text lives in writable
    // storage. If the function returned a string literal, this line would be undefined behaviour.
    text[0] = 'X';
    EXPECT_STREQ(tr_HwGetVersion(), "3.03-903 (307d7a67b)");
}

// Null outputs give 64 at the facade, before any back end runs.
TEST(HwFacade, NullOutputsGive64)
{
    // These two give the argument that is not under test a valid address, so the 64 can only come
    // from the null one. The address of length also stands in for float and uint32_t outputs,
    // merely as a non-null pointer.
    uint8_t byte = 0;
    int length = 1;
    // The calls run while the array is being initialised, in the order of the rows. By the time
    // the loop starts, each result is already stored beside its name.
    const struct {
        const char* name;
        int rc;
    } cases[] = {
        {"tr_UartGetSpeed", tr_UartGetSpeed(nullptr)},
        {"tr_UartGetBits", tr_UartGetBits(nullptr)},
        {"tr_UartGetStopBits", tr_UartGetStopBits(nullptr)},
        {"tr_UartGetParityMode", tr_UartGetParityMode(nullptr)},
        {"tr_UartGetTimeout", tr_UartGetTimeout(nullptr)},
        {"tr_UartRead buffer", tr_UartRead(nullptr, &length)},
        {"tr_UartRead size", tr_UartRead(&byte, nullptr)},
        {"tr_UartWrite", tr_UartWrite(nullptr, 1)},
        {"tr_GetLEDMMCState", tr_GetLEDMMCState(nullptr)},
        {"tr_GetLEDHeartBeatState", tr_GetLEDHeartBeatState(nullptr)},
        {"tr_GetLEDEthState", tr_GetLEDEthState(nullptr)},
        {"tr_SPI_InitDevice", tr_SPI_InitDevice(nullptr)},
        {"tr_SPI_GetMode", tr_SPI_GetMode(nullptr)},
        {"tr_SPI_GetState", tr_SPI_GetState(nullptr)},
        {"tr_SPI_GetCSMode", tr_SPI_GetCSMode(nullptr)},
        {"tr_SPI_GetOrderBit", tr_SPI_GetOrderBit(nullptr)},
        {"tr_SPI_GetSpeed", tr_SPI_GetSpeed(nullptr)},
        {"tr_SPI_GetWordLen", tr_SPI_GetWordLen(nullptr)},
        {"tr_SPI_GetMessageLen", tr_SPI_GetMessageLen(nullptr)},
        {"tr_SPI_GetRxBuffer", tr_SPI_GetRxBuffer(0, nullptr, nullptr)},
        {"tr_SPI_GetTxBuffer", tr_SPI_GetTxBuffer(0, nullptr, nullptr)},
        {"tr_SPI_GetCSChangeState", tr_SPI_GetCSChangeState(0, nullptr)},
        {"tr_I2C_InitDevice", tr_I2C_InitDevice(nullptr, 0x60)},
        {"tr_I2C_SMBUS_Read", tr_I2C_SMBUS_Read(0, nullptr)},
        {"tr_I2C_SMBUS_ReadWord", tr_I2C_SMBUS_ReadWord(0, nullptr)},
        {"tr_I2C_SMBUS_ReadCommand", tr_I2C_SMBUS_ReadCommand(nullptr)},
        {"tr_I2C_SMBUS_ReadBuffer buffer", tr_I2C_SMBUS_ReadBuffer(0, nullptr, &length)},
        {"tr_I2C_SMBUS_ReadBuffer length", tr_I2C_SMBUS_ReadBuffer(0, &byte, nullptr)},
        {"tr_I2C_SMBUS_WriteBuffer", tr_I2C_SMBUS_WriteBuffer(0, nullptr, 1)},
        {"tr_I2C_IOCTL_ReadBuffer", tr_I2C_IOCTL_ReadBuffer(nullptr, 1)},
        {"tr_I2C_IOCTL_WriteBuffer", tr_I2C_IOCTL_WriteBuffer(nullptr, 1)},
        {"tr_GetPowerI4 raw", tr_GetPowerI4(nullptr, reinterpret_cast<float*>(&length))},
        {"tr_GetPowerVCCINT value", tr_GetPowerVCCINT(reinterpret_cast<uint32_t*>(&length), nullptr)},
        {"tr_GetPowerVCCAUX", tr_GetPowerVCCAUX(nullptr, nullptr)},
        {"tr_GetPowerVCCBRAM", tr_GetPowerVCCBRAM(nullptr, nullptr)},
        {"tr_GetPowerVCCPINT", tr_GetPowerVCCPINT(nullptr, nullptr)},
        {"tr_GetPowerVCCPAUX", tr_GetPowerVCCPAUX(nullptr, nullptr)},
        {"tr_GetPowerVCCDDR", tr_GetPowerVCCDDR(nullptr, nullptr)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rc, TR_HW_NULL) << c.name;
    }
    // This getter returns the temperature itself, so it has no code to give back and signals a
    // null argument with -1.0f instead of 64.
    EXPECT_EQ(tr_GetCPUTemperature(nullptr), -1.0f);
}

// Only the two I2C getters log their own null pointer.
TEST(HwFacade, I2CGettersLogTheirNullOutput)
{
    // The capture has to exist before the first call, because the lines are read back from stderr
    // only after all three calls.
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_I2C_getForceMode(nullptr), TR_HW_NULL);
    EXPECT_EQ(tr_I2C_getDevAddress(nullptr), TR_HW_NULL);
    // The same code comes back here, but without a log line. The newline count of 2 below proves
    // it: one line for each getter above and none for this call.
    EXPECT_EQ(tr_I2C_SMBUS_Read(0, nullptr), TR_HW_NULL);
    const std::string log = capture.stop();
    EXPECT_THAT(log, HasSubstr("tr_I2C_getForceMode"));
    EXPECT_THAT(log, HasSubstr(") Output parameter value is NULL\n"));
    EXPECT_THAT(log, HasSubstr(") Output parameter address is NULL\n"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// The pointers are valid, so the null check cannot answer first and 70 must come from the length.
// Zero is tested as the boundary, the negatives as values that would turn huge if converted to an
// unsigned size.
TEST(HwFacade, BufferLengthsBelowOneGive70)
{
    // One byte is enough for both arrays, since a refused length must not lead to any access.
    const uint8_t data[1] = {0};
    uint8_t in[1];
    for (int length : {0, -1, -40}) {
        EXPECT_EQ(tr_I2C_SMBUS_WriteBuffer(0, data, length), TR_HW_I2C_LENGTH) << length;
        EXPECT_EQ(tr_I2C_IOCTL_ReadBuffer(in, length), TR_HW_I2C_LENGTH) << length;
        EXPECT_EQ(tr_I2C_IOCTL_WriteBuffer(data, length), TR_HW_I2C_LENGTH) << length;
    }
}

// The back end keeps no device until one is chosen.
TEST(HwI2CBackEnd, TransfersBeforeInitGive65)
{
    // This test relies on running before DeviceChoiceIsChecked in the same process, because that
    // one leaves a device chosen. GoogleTest keeps the order of definition within a suite unless
    // shuffling is requested.
    uint8_t value = 0;
    const uint8_t data[40] = {};
    EXPECT_EQ(tr_I2C_SMBUS_Read(0, &value), TR_HW_I2C_NOT_INIT);
    EXPECT_EQ(tr_I2C_SMBUS_Write(0, 1), TR_HW_I2C_NOT_INIT);
    // Length 40 passes the facade; the back end judges it.
    EXPECT_EQ(tr_I2C_SMBUS_WriteBuffer(0, data, 40), TR_HW_I2C_NOT_INIT);
    // Asking for the address is no transfer, yet it gives 65 too: without a chosen device there is
    // no address to report.
    EXPECT_EQ(tr_I2C_getDevAddress(&value), TR_HW_I2C_NOT_INIT);
}

TEST(HwI2CBackEnd, DeviceChoiceIsChecked)
{
    // The prefix adds five characters to TR_HW_I2C_PATH_MAX, so the path is too long whatever
    // value the constant has.
    const std::string long_path = "/dev/" + std::string(TR_HW_I2C_PATH_MAX, 'x');
    EXPECT_EQ(tr_I2C_InitDevice(long_path.c_str(), 0x60), TR_HW_I2C_PATH_LONG);
    // The two refused addresses lie one step outside each end of 0x03-0x77. The accepted call
    // below uses the upper end itself, 0x77.
    EXPECT_EQ(tr_I2C_InitDevice("/dev/i2c-0", 0x02), TR_HW_I2C_ADDRESS_RANGE);
    EXPECT_EQ(tr_I2C_InitDevice("/dev/i2c-0", 0x78), TR_HW_I2C_ADDRESS_RANGE);
    // Success here does not depend on the device node existing: choosing a device is checked and
    // recorded, and the getters below read the record back.
    ASSERT_EQ(tr_I2C_InitDevice("/dev/i2c-7", 0x77), TR_HW_OK);
    uint8_t address = 0;
    ASSERT_EQ(tr_I2C_getDevAddress(&address), TR_HW_OK);
    EXPECT_EQ(address, 0x77);
    // Starting from true makes the check meaningful: the getter has to write false, the initial
    // mode, for the test to pass.
    bool force = true;
    ASSERT_EQ(tr_I2C_getForceMode(&force), TR_HW_OK);
    EXPECT_FALSE(force);
    // Force mode and the chosen device stay set after this test, so a later test in the same
    // process must not expect the initial state.
    ASSERT_EQ(tr_I2C_setForceMode(true), TR_HW_OK);
    ASSERT_EQ(tr_I2C_getForceMode(&force), TR_HW_OK);
    EXPECT_TRUE(force);
}

// Argument errors of the I2C helper: logged, coded, and no device reached
// (the path names nothing that could be opened).
TEST(I2CHelper, ArgumentErrorsStopBeforeTheDevice)
{
    // If a check let a bad argument through, the open would fail and give 60 instead of 64, 70 or
    // 78. That difference shows where each call stopped.
    const char* const nowhere = "/nonexistent/i2c-0";
    uint8_t byte = 0;
    uint16_t word = 0;
    uint8_t buffer[40] = {};
    int zero = 0;
    struct Case {
        const char* name;
        int rc;
        int code;
        const char* message;
    };
    // The calls are made inside the table's initialiser, so the capture must start before the
    // table or their messages would be lost.
    tr_testing::StderrCapture capture;
    // Rows with two bad arguments fix the order of the checks. A null buffer is reported before a
    // null path and a length of 0, and a length of 32 passes so that the null path is reported
    // next. Of the large lengths, 70000 would be cut to 70000 - 65536 = 4464 in 16 bits. The last
    // two rows carry no message, since valid addresses get as far as the failing open.
    const Case cases[] = {
        {"write_byte path", i2c_SMBUS_write_byte(nullptr, 0x60, 0, 0, 0), 64, "Device path is NULL"},
        {"read_byte value", i2c_SMBUS_read_byte(nowhere, 0x60, 0, nullptr, 0), 64,
         "Output value pointer is NULL"},
        {"read_word value", i2c_SMBUS_read_word(nowhere, 0x60, 0, nullptr, 0), 64,
         "Output value pointer is NULL"},
        {"read_command path", i2c_SMBUS_read_command(nullptr, 0x60, &byte, 0), 64, "Device path is NULL"},
        {"write_buffer buffer first", i2c_SMBUS_write_buffer(nullptr, 0x60, 0, nullptr, 0, 0), 64,
         "Buffer is NULL"},
        {"write_buffer 0", i2c_SMBUS_write_buffer(nowhere, 0x60, 0, buffer, 0, 0), 70,
         "Invalid buffer length: 0. Must be between 1 and 32"},
        {"write_buffer 33", i2c_SMBUS_write_buffer(nowhere, 0x60, 0, buffer, 33, 0), 70,
         "Invalid buffer length: 33. Must be between 1 and 32"},
        {"write_buffer path after length", i2c_SMBUS_write_buffer(nullptr, 0x60, 0, buffer, 32, 0), 64,
         "Device path is NULL"},
        {"read_buffer length pointer", i2c_SMBUS_read_buffer(nowhere, 0x60, 0, buffer, nullptr, 0), 64,
         "Buffer or length pointer is NULL"},
        {"read_buffer 0", i2c_SMBUS_read_buffer(nowhere, 0x60, 0, buffer, &zero, 0), 70,
         "Invalid buffer length: 0. Must be > 0"},
        {"ioctl_read buffer", i2c_IOCTL_read_buffer(nowhere, 0x60, nullptr, 4, 0), 64, "Buffer is NULL"},
        {"ioctl_write -1", i2c_IOCTL_write_buffer(nowhere, 0x60, buffer, -1, 0), 70,
         "Invalid buffer length: -1. Must be > 0"},
        // The message counts in 16 bits: 65536 would go out as 0 bytes.
        {"ioctl_read 65536", i2c_IOCTL_read_buffer(nowhere, 0x60, buffer, 65536, 0), 70,
         "Invalid buffer length: 65536"},
        {"ioctl_write 70000", i2c_IOCTL_write_buffer(nowhere, 0x60, buffer, 70000, 0), 70,
         "Invalid buffer length: 70000"},
        {"address 0x02", i2c_SMBUS_read_word(nowhere, 0x02, 0, &word, 0), 78,
         "Device address 0x02 out of range [0x03-0x77]"},
        {"address 0x78", i2c_SMBUS_write_word(nowhere, 0x78, 0, 0, 1), 78,
         "Device address 0x78 out of range [0x03-0x77]"},
        {"empty path", i2c_SMBUS_write_command("", 0x60, 0, 0), 64, "Device path is empty"},
        {"address 0x03 reaches the open", i2c_SMBUS_read_byte(nowhere, 0x03, 0, &byte, 0), 60, nullptr},
        {"address 0x77 reaches the open", i2c_SMBUS_read_byte(nowhere, 0x77, 0, &byte, 0), 60, nullptr},
    };
    // One text holds the messages of all rows, so the search below does not depend on row order.
    // The return code is what ties a result to its own row.
    const std::string log = capture.stop();
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, c.code) << c.name;
        if (c.message) {
            EXPECT_THAT(log, HasSubstr(std::string(") ") + c.message)) << c.name;
        }
    }
    EXPECT_THAT(log, HasSubstr("[E] {i2c-helper.cpp:"));
}

TEST(I2CHelper, OpenDeviceChecksItsArguments)
{
    tr_testing::StderrCapture capture;
    int fd = -1;
    // The first call has a null path, the second a null place for the descriptor. The second path
    // may exist on the host, so the null output has to be refused before anything is opened.
    EXPECT_EQ(openDevice(nullptr, 0x60, 0, &fd), 64);
    EXPECT_EQ(openDevice("/dev/i2c-0", 0x60, 0, nullptr), 64);
    EXPECT_THAT(capture.stop(), HasSubstr("Invalid parameters: path="));
    // A refused call leaves the output as it was, here the -1 set above.
    EXPECT_EQ(fd, -1);
}

TEST(SpiHelper, BadMessagesMakeNoSystemCall)
{
    // A system call on descriptor -1 fails (43: EBADF, or ENOSYS under
    // qemu-arm); 44 shows none was made.
    uint8_t byte = 0;
    // The part is complete in itself, so each refusal below is due to the message's count or its
    // parts pointer.
    spi_data_t part{&byte, &byte, 1, 0};
    spi_message_t empty{&part, 0};
    spi_message_t negative{&part, -3};
    spi_message_t no_parts{nullptr, 1};
    // Only one part stands behind the count of 512, so the count must be refused before the parts
    // are walked. On Linux for ARM and x86 the ioctl number has 14 bits for the size: 512
    // transfers of 32 bytes make 16384, which no longer fits, while 511 still do.
    spi_message_t too_many{&part, 512};
    tr_testing::StderrCapture capture;
    EXPECT_EQ(read_write_spi_buffers(-1, nullptr), 44);
    EXPECT_EQ(read_write_spi_buffers(-1, &empty), 44);
    EXPECT_EQ(read_write_spi_buffers(-1, &negative), 44);
    EXPECT_EQ(read_write_spi_buffers(-1, &no_parts), 44);
    EXPECT_EQ(read_write_spi_buffers(-1, &too_many), 44);
    // This is the counterpart to the refusals: a well-formed message passes the checks, reaches
    // the system call on descriptor -1 and gives 43.
    spi_message_t one{&part, 1};
    EXPECT_EQ(read_write_spi_buffers(-1, &one), 43);
    const std::string log = capture.stop();
    EXPECT_THAT(log, HasSubstr(") Invalid SPI message data\n"));
    EXPECT_THAT(log, HasSubstr(") SPI_IOC_MESSAGE failed: "));
}

TEST(SpiHelper, NullConfigurationGives44)
{
    tr_testing::StderrCapture capture;
    // With both arguments bad, 44 shows that the null pointer is judged before the descriptor is
    // used. A failed write on -1 with a valid configuration gives 42, as the next test shows.
    EXPECT_EQ(read_spi_configuration(-1, nullptr), 44);
    EXPECT_EQ(write_spi_configuration(-1, nullptr), 44);
    EXPECT_THAT(capture.stop(), HasSubstr(") NULL config pointer\n"));
}

TEST(SpiHelper, FailedWriteKeepsRawMode)
{
    // The configuration is passed by pointer, so the caller would see any change. Since setting
    // the mode fails first, raw_mode must still hold 0x20 afterwards; it may not be updated ahead
    // of a successful call.
    spi_config_t config{0x20, 3, 0, 8, 1000000, 0, 1};
    tr_testing::StderrCapture capture;
    EXPECT_EQ(write_spi_configuration(-1, &config), 42);
    EXPECT_THAT(capture.stop(), HasSubstr(") SPI_IOC_WR_MODE failed: "));
    EXPECT_EQ(config.raw_mode, 0x20);
}

// The steps build on each other: no message (44), refused counts (15), a message of two parts, and
// after destroying it 44 again. The test needs to start without a message in the back end.
TEST(HwSpiBackEnd, MessageModel)
{
    uint32_t count = 0;
    EXPECT_EQ(tr_SPI_GetMessageLen(&count), 44);
    EXPECT_EQ(tr_SPI_SetBufferForMessage(0, nullptr, true, 4, false), 44);
    EXPECT_EQ(tr_SPI_ReadWrite(), 44);
    EXPECT_EQ(tr_SPI_CreateMessage(0), 15);
    EXPECT_EQ(tr_SPI_CreateMessage(512), 15);

    // Two parts make indices 0 and 1 valid; index 2 is the first to give 45.
    ASSERT_EQ(tr_SPI_CreateMessage(2), 0);
    ASSERT_EQ(tr_SPI_GetMessageLen(&count), 0);
    EXPECT_EQ(count, 2u);
    uint8_t tx[3] = {1, 2, 3};
    ASSERT_EQ(tr_SPI_SetBufferForMessage(0, tx, true, 3, true), 0);
    tx[0] = 9; // copied: the caller's buffer is free again
    // A part may have neither a transmit nor a receive buffer. Its receive getter below then
    // succeeds with a null pointer and length 0, although the part was set up with length 2.
    ASSERT_EQ(tr_SPI_SetBufferForMessage(1, nullptr, false, 2, false), 0);
    EXPECT_EQ(tr_SPI_SetBufferForMessage(2, tx, true, 3, false), 45);
    // A zero length is refused with 15. The call asks for a receive buffer, and the null one read
    // from part 1 further down shows that the refusal changed nothing.
    EXPECT_EQ(tr_SPI_SetBufferForMessage(1, tx, true, 0, false), 15);

    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(tr_SPI_GetTxBuffer(0, &buffer, &length), 0);
    ASSERT_EQ(length, 3u);
    // The value is 1 and not 9, because the part kept its own copy from before the caller's array
    // was overwritten.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);
    ASSERT_EQ(tr_SPI_GetRxBuffer(0, &buffer, &length), 0);
    EXPECT_EQ(length, 3u);
    // The receive buffer exists before any transfer and starts at zero.
    EXPECT_EQ(buffer[0], 0);
    // Here buffer still points at part 0's data and length is 3, so the getter must overwrite both
    // for the checks to pass.
    ASSERT_EQ(tr_SPI_GetRxBuffer(1, &buffer, &length), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(tr_SPI_GetRxBuffer(5, &buffer, &length), 45);
    bool cs_change = false;
    ASSERT_EQ(tr_SPI_GetCSChangeState(0, &cs_change), 0);
    EXPECT_TRUE(cs_change);
    EXPECT_EQ(tr_SPI_GetCSChangeState(2, &cs_change), 45);
    // No device yet.
    EXPECT_EQ(tr_SPI_ReadWrite(), 40);

    // Before a message existed, tr_SPI_ReadWrite gave 44; with one but no device it gave 40. So
    // the message is checked first, and destroying it brings the getters back to 44.
    EXPECT_EQ(tr_SPI_DestroyMessage(), 0);
    EXPECT_EQ(tr_SPI_GetTxBuffer(0, &buffer, &length), 44);
}

// Each setter works without a device, because it only records the value. Reading back after a
// refusal shows that a refused value does not replace the recorded one.
TEST(HwSpiBackEnd, SettersCheckRangesAndRecord)
{
    EXPECT_EQ(tr_SPI_SetMode(TR_SPI_MODE_HISH_RE), 0);
    EXPECT_EQ(hw_spi_set_mode_from_c(4), 15);
    EXPECT_EQ(hw_spi_set_mode_from_c(-1), 15);
    // The variable starts with a different mode from the one expected, so a getter that wrote
    // nothing would be noticed. The order bit below is handled the same way.
    tr_spi_mode_t mode = TR_SPI_MODE_LISL_FE;
    ASSERT_EQ(tr_SPI_GetMode(&mode), 0);
    EXPECT_EQ(mode, TR_SPI_MODE_HISH_RE);
    EXPECT_EQ(tr_SPI_SetSpeed(0), 15);
    EXPECT_EQ(tr_SPI_SetSpeed(2000000), 0);
    int value = 0;
    ASSERT_EQ(tr_SPI_GetSpeed(&value), 0);
    EXPECT_EQ(value, 2000000);
    // Both refused lengths lie just outside 1 to 32, and 16 is taken as a value inside.
    EXPECT_EQ(tr_SPI_SetWordLen(0), 15);
    EXPECT_EQ(tr_SPI_SetWordLen(33), 15);
    EXPECT_EQ(tr_SPI_SetWordLen(16), 0);
    ASSERT_EQ(tr_SPI_GetWordLen(&value), 0);
    EXPECT_EQ(value, 16);
    EXPECT_EQ(tr_SPI_SetOrderBit(TR_SPI_ORDER_BIT_LSB), 0);
    tr_spi_order_bit_t order = TR_SPI_ORDER_BIT_MSB;
    ASSERT_EQ(tr_SPI_GetOrderBit(&order), 0);
    EXPECT_EQ(order, TR_SPI_ORDER_BIT_LSB);
    // Applying needs a device.
    EXPECT_EQ(tr_SPI_SetSettings(), 40);
    // Reading the settings back needs the device as well. The path in the next call cannot be
    // opened, and unlike the I2C choice this one fails at once, with 40.
    EXPECT_EQ(tr_SPI_GetSettings(), 40);
    EXPECT_EQ(tr_SPI_InitDevice("/nonexistent/spidev0.0"), 40);
}

TEST(HwUartBackEnd, SettingsAreCheckedAndKept)
{
    struct Case {
        const char* name;
        int rc;
        int code;
    };
    // The initialiser runs the rows from top to bottom, and the getters after the loop depend on
    // that. For the speed, 115200 is accepted first and the refused 12345 and 0 follow, so a
    // setter that stored before checking would leave 0 behind.
    const Case cases[] = {
        {"speed 115200", tr_UartSetSpeed(115200), 0},
        {"speed 12345", tr_UartSetSpeed(12345), 15},
        {"speed 0", tr_UartSetSpeed(0), 15},
        {"bits 4", tr_UartSetBits(4), 15},
        {"bits 9", tr_UartSetBits(9), 15},
        {"bits 7", tr_UartSetBits(7), 0},
        {"stop 0", tr_UartSetStopBits(0), 15},
        {"stop 3", tr_UartSetStopBits(3), 15},
        {"stop 2", tr_UartSetStopBits(2), 0},
        {"parity 3", hw_uart_set_parity_from_c(3), 15},
        {"parity -1", hw_uart_set_parity_from_c(-1), 15},
        {"parity odd", tr_UartSetParityMode(TR_UART_PARITY_ODD), 0},
        {"timeout -1", tr_UartSetTimeout(-1), 15},
        {"timeout 250", tr_UartSetTimeout(250), 0},
        {"apply before init", tr_UartSetSettings(), 25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, c.code) << c.name;
    }
    int value = 0;
    // The accepted values are still there after the refusals and after the failed apply, so
    // settings can be prepared before the port is opened.
    ASSERT_EQ(tr_UartGetSpeed(&value), 0);
    EXPECT_EQ(value, 115200);
    ASSERT_EQ(tr_UartGetBits(&value), 0);
    EXPECT_EQ(value, 7);
    ASSERT_EQ(tr_UartGetStopBits(&value), 0);
    EXPECT_EQ(value, 2);
    tr_uart_parity_t parity = TR_UART_PARITY_NONE;
    ASSERT_EQ(tr_UartGetParityMode(&parity), 0);
    EXPECT_EQ(parity, TR_UART_PARITY_ODD);
    ASSERT_EQ(tr_UartGetTimeout(&value), 0);
    EXPECT_EQ(value, 250);
}

TEST(HwUartBackEnd, IoBeforeInitAndBadSizes)
{
    uint8_t buffer[4] = {};
    int size = 0;
    // The port is not open either, yet 15 comes back: the size is judged before the port. With a
    // size of 4 the same call gives 25, and writing follows the same order.
    EXPECT_EQ(tr_UartRead(buffer, &size), 15);
    size = 4;
    EXPECT_EQ(tr_UartRead(buffer, &size), 25);
    EXPECT_EQ(tr_UartWrite(buffer, 0), 15);
    EXPECT_EQ(tr_UartWrite(buffer, 4), 25);
}

using TR_MCP47X6::mcp47x6;

TEST(Mcp47x6, LocalAccessorsKeepTheirBits)
{
    // The test uses only the object's local copy, so it makes no bus transfer and the path need
    // not exist.
    mcp47x6 dac(TR_MCP47X6::MCP4716, "/dev/i2c-0");
    EXPECT_EQ(dac.getGain(), 0);
    EXPECT_EQ(dac.getOutputLevel(), 0);
    dac.setGain(3); // only bit 0 counts
    // Only bits 1 and 2 belong to this field: 0xFF & 0x06 = 6. The getter returns them in place,
    // not shifted down to 3.
    dac.setPowerDown(0xFF);
    dac.setVReference(0x08);
    EXPECT_EQ(dac.getGain(), 1);
    EXPECT_EQ(dac.getPowerDown(), 6);
    EXPECT_EQ(dac.getVReferenc(), 0x08);
    // Clearing this field must leave the neighbouring bits alone, which the gain of 1 and the
    // reference of 0x08 confirm.
    dac.setPowerDown(0);
    EXPECT_EQ(dac.getPowerDown(), 0);
    EXPECT_EQ(dac.getGain(), 1);
    EXPECT_EQ(dac.getVReferenc(), 0x08);
    dac.setOutputLevel(777);
    EXPECT_EQ(dac.getOutputLevel(), 777);
    // The EEPROM values are held apart from the working ones. None of the setters above touches
    // them, so they are still 0.
    EXPECT_EQ(dac.getOutputLevelEeprom(), 0);
    EXPECT_EQ(dac.getGainEeprom(), 0);
    EXPECT_EQ(dac.getPowerDownEeprom(), 0);
    EXPECT_EQ(dac.getVReferencEeprom(), 0);
}

// The limits are the largest values of 8, 10 and 12 bits: 2^8 - 1 = 255, 2^10 - 1 = 1023 and 2^12
// - 1 = 4095. They depend on the model alone; the path and the optional address play no part.
TEST(Mcp47x6, MaximumByModel)
{
    EXPECT_EQ(mcp47x6(TR_MCP47X6::MCP4706, "x").getMaxLevel(), 255);
    EXPECT_EQ(mcp47x6(TR_MCP47X6::MCP4716, "x").getMaxLevel(), 1023);
    EXPECT_EQ(mcp47x6(TR_MCP47X6::MCP4726, "x", 0x61).getMaxLevel(), 4095);
}

TEST(Mcp47x6, NullDevicePathFailsEveryTransaction)
{
    // Construction accepts the null path, and the failure shows only when a transaction is tried,
    // as false rather than a crash.
    mcp47x6 dac(TR_MCP47X6::MCP4726, nullptr);
    EXPECT_FALSE(dac.readConfig());
    EXPECT_FALSE(dac.writeConfig());
    EXPECT_FALSE(dac.writeConfigAll());
}

TEST(ExtTriggerLevel, NullOutputGives64)
{
    // This function follows the same rule as the facade getters: a null output gives 64.
    EXPECT_EQ(tr_getExtTriggerLevel(nullptr), TR_HW_NULL);
}

TEST(Sensors, NullOutputs)
{
    tr_testing::StderrCapture capture;
    // The result is a float, so the error is -1.0f as in tr_GetCPUTemperature, and the log line is
    // what names the cause.
    EXPECT_EQ(sens_GetCPUTemp(nullptr), -1.0f);
    EXPECT_THAT(capture.stop(), HasSubstr(") NULL pointer\n"));
}

} // namespace
