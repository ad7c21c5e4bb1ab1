// The view shared by an acquisition thread and a display thread.
#include "xy_controller.h"
#include "xy_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The writer gives both axes the frame number, so a reader holding the lock must find one single
// value throughout both buffers; a mixture counts as torn.
TEST(CXYController, ReaderUnderTheLockSeesWholeFrames)
{
    CXYController xy;
    std::atomic<bool> stop{false};
    std::thread acquisition([&] {
        for (int frame = 1; frame <= 2000; ++frame) {
            if (frame % 100 == 0) {
                xy.setEnable(false);
                xy.setEnable(true); // clears, under the lock
                // A new size and its points form one frame.
                xy.lockView();
                // Alternates the size: frame 100 gives 1024, frame 200 gives 512. The lock is held
                // across resize and fill, since added zeros would otherwise be visible beside old
                // points.
                xy.setViewSize(static_cast<unsigned short>(frame % 200 == 0 ? 512 : 1024));
                fill(xy, static_cast<float>(frame), static_cast<float>(frame));
                xy.unlockView();
            } else {
                fill(xy, static_cast<float>(frame), static_cast<float>(frame));
            }
        }
        stop = true;
    });
    unsigned torn = 0;
    unsigned reads = 0;
    // Guarantees at least one read even if the writer finishes first.
    while (!stop || reads == 0) {
        xy.lockView();
        const std::vector<float>& x = xy.getXAxis();
        const std::vector<float>& y = xy.getYAxis();
        // front() needs a non-empty buffer, which holds for both sizes used.
        if (x.size() != y.size() || x.size() != xy.getViewSize() || !all(x, x.front()) ||
            !all(y, x.front())) {
            ++torn;
        }
        xy.unlockView();
        ++reads;
    }
    acquisition.join();
    EXPECT_EQ(torn, 0u);
}

} // namespace
