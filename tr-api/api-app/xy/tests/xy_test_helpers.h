// Test helpers: writing and checking whole frames of the view.
#ifndef XY_TEST_HELPERS_H
#define XY_TEST_HELPERS_H

#include "xy_controller.h"

#include <algorithm>
#include <vector>

// One lock spans both axes, so a reader never sees a new x beside an old y; a caller may already
// hold it.
inline void fill(CXYController& xy, float x, float y)
{
    xy.lockView();
    std::fill(xy.getXAxis().begin(), xy.getXAxis().end(), x);
    std::fill(xy.getYAxis().begin(), xy.getYAxis().end(), y);
    xy.unlockView();
}

// Compares exactly; an empty vector counts as true.
inline bool all(const std::vector<float>& values, float value)
{
    return std::all_of(values.begin(), values.end(), [value](float v) { return v == value; });
}

#endif
