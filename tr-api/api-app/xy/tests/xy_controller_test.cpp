/*
 * Checks the controller from a single thread: its initial state, resizing, clearing on enable and
 * nested locking. Most tests first fill the buffers with nonzero values that differ between the
 * axes, so that a missed clear or swapped axes would show.
 */
#include "xy_controller.h"
#include "xy_test_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CXYController, NewViewIsADisabledEmptyGrid)
{
    CXYController xy;
    EXPECT_EQ(xy.getGridXCount(), 10);
    EXPECT_EQ(xy.getGridYCount(), 10);
    EXPECT_EQ(xy.getViewSize(), 1024);
    EXPECT_EQ(xy.getXAxis(), std::vector<float>(1024, 0.0f));
    EXPECT_EQ(xy.getYAxis(), std::vector<float>(1024, 0.0f));
    EXPECT_FALSE(xy.isEnable());
    EXPECT_EQ(xy.getSrcXAxis(), 0);
    EXPECT_EQ(xy.getSrcYAxis(), 0);
}

TEST(CXYController, ResizingKeepsValuesAndAddsZeros)
{
    CXYController xy;
    for (size_t i = 0; i < 1024; ++i) {
        // Starts at 1, never 0, so kept points cannot be mistaken for added zeros; the sign tells
        // the axes apart. Index 1023 therefore holds 1024 and -1024.
        xy.getXAxis()[i] = static_cast<float>(i + 1);
        xy.getYAxis()[i] = -static_cast<float>(i + 1);
    }
    xy.setViewSize(2048);
    ASSERT_EQ(xy.getViewSize(), 2048);
    ASSERT_EQ(xy.getXAxis().size(), 2048u);
    ASSERT_EQ(xy.getYAxis().size(), 2048u);
    EXPECT_EQ(xy.getXAxis()[1023], 1024.0f);
    EXPECT_EQ(xy.getYAxis()[1023], -1024.0f);
    // The braces copy just the 1024 added points into a temporary vector.
    EXPECT_TRUE(all({xy.getXAxis().begin() + 1024, xy.getXAxis().end()}, 0.0f));
    EXPECT_TRUE(all({xy.getYAxis().begin() + 1024, xy.getYAxis().end()}, 0.0f));

    xy.setViewSize(16);
    EXPECT_EQ(xy.getViewSize(), 16);
    std::vector<float> expected(16);
    for (size_t i = 0; i < 16; ++i) {
        expected[i] = static_cast<float>(i + 1);
    }
    EXPECT_EQ(xy.getXAxis(), expected);
    EXPECT_EQ(xy.getYAxis().size(), 16u);
}

TEST(CXYController, OnlyEnablingADisabledViewClearsIt)
{
    CXYController xy;
    fill(xy, 1, 2);
    xy.setEnable(true);
    EXPECT_TRUE(xy.isEnable());
    EXPECT_TRUE(all(xy.getXAxis(), 0));
    EXPECT_TRUE(all(xy.getYAxis(), 0));

    // New values are needed because the first enable left zeros; 3 and 4 must survive enabling
    // again and both disabling calls.
    fill(xy, 3, 4);
    xy.setEnable(true);
    EXPECT_TRUE(all(xy.getXAxis(), 3));
    EXPECT_TRUE(all(xy.getYAxis(), 4));

    xy.setEnable(false);
    EXPECT_FALSE(xy.isEnable());
    EXPECT_TRUE(all(xy.getXAxis(), 3));
    xy.setEnable(false);
    EXPECT_TRUE(all(xy.getYAxis(), 4));
}

TEST(CXYController, AxisSourcesAreStoredApart)
{
    CXYController xy;
    xy.setSrcXAxis(TRAPP_OSC_SRC_CH2);
    xy.setSrcYAxis(TRAPP_OSC_SRC_CH4);
    EXPECT_EQ(xy.getSrcXAxis(), TRAPP_OSC_SRC_CH2);
    EXPECT_EQ(xy.getSrcYAxis(), TRAPP_OSC_SRC_CH4);
}

// Each call between lockView and unlockView may lock again on the same thread, which a
// non-recursive mutex would not allow.
TEST(CXYController, HolderOfTheViewLockMayResizeClearAndEnable)
{
    CXYController xy;
    fill(xy, 5, 6);
    xy.lockView();
    xy.setViewSize(8);
    xy.clearView();
    xy.setEnable(true);
    xy.unlockView();
    EXPECT_EQ(xy.getXAxis(), std::vector<float>(8, 0.0f));
    EXPECT_EQ(xy.getYAxis(), std::vector<float>(8, 0.0f));
}

} // namespace
