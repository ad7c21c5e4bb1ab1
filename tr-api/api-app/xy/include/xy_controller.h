// State of the oscilloscope's XY view: the enabled flag, the source of each
// axis, the fixed grid and the two point buffers shared between the
// acquisition thread (writer) and the display thread (reader).
#ifndef XY_CONTROLLER_H
#define XY_CONTROLLER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The oscilloscope application's source enumeration. An application that has
// its own declaration defines TRAPP_OSC_SOURCE_DEFINED before including this.
#ifndef TRAPP_OSC_SOURCE_DEFINED
#define TRAPP_OSC_SOURCE_DEFINED
enum trApp_osc_source : int {
    TRAPP_OSC_SRC_CH1 = 0,
    TRAPP_OSC_SRC_CH2 = 1,
    TRAPP_OSC_SRC_CH3 = 2,
    TRAPP_OSC_SRC_CH4 = 3,
};
#endif

class CXYController {
public:
    CXYController();
    CXYController(const CXYController&) = delete;
    CXYController& operator=(const CXYController&) = delete;

    uint16_t getGridXCount() const;
    uint16_t getGridYCount() const;
    uint16_t getViewSize() const;

    // Resizes both buffers, keeping existing values and adding zeros. Takes
    // the view lock itself; a caller may hold it already.
    void setViewSize(unsigned short size);

    // The buffers themselves; hold the view lock while using them.
    std::vector<float>& getXAxis();
    std::vector<float>& getYAxis();

    // Throws std::system_error when the lock cannot be taken. The lock may be
    // taken again by the thread that holds it (as clearView and setViewSize do).
    void lockView();
    void unlockView();

    // Zeros the first view-size values of both buffers, under the view lock.
    void clearView();

    bool isEnable() const;
    // Enabling a disabled view clears it; anything else only stores the flag.
    void setEnable(bool enable);

    void setSrcXAxis(trApp_osc_source source);
    trApp_osc_source getSrcXAxis() const;
    void setSrcYAxis(trApp_osc_source source);
    trApp_osc_source getSrcYAxis() const;

private:
    const uint16_t m_gridXCount;
    const uint16_t m_gridYCount;
    uint16_t m_viewSize;
    std::vector<float> m_xAxis;
    std::vector<float> m_yAxis;
    std::recursive_mutex m_viewMutex;
    // Read and written by both threads without the view lock.
    std::atomic<bool> m_enabled;
    std::atomic<trApp_osc_source> m_srcX;
    std::atomic<trApp_osc_source> m_srcY;
};

#endif
