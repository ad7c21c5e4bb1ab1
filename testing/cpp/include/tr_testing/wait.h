// Waiting in tests for something that another thread or process brings about.
// Any thread may wait; the condition runs on the waiting thread only.
#ifndef TR_TESTING_WAIT_H
#define TR_TESTING_WAIT_H

#include <chrono>
#include <functional>

namespace tr_testing {

// Polls `condition` every `step` until it holds or `limit` has passed, and
// says whether it held. It is asked once more at the deadline, so a slow
// machine does not lose a condition that came true during the last sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(10));

} // namespace tr_testing

#endif
