/*
 * Keeps two equally long point buffers behind one recursive lock, with the enabled flag and axis
 * sources as atomics outside it. Resizing and clearing take the lock themselves, while the buffer
 * getters hand out bare references, so their callers must hold it for as long as they use them.
 */
#include "xy_controller.h"

#include <algorithm>

CXYController::CXYController()
    : m_gridXCount(10), m_gridYCount(10), m_viewSize(0), m_enabled(false),
      m_srcX(static_cast<trApp_osc_source>(0)), m_srcY(static_cast<trApp_osc_source>(0))
{
    // Goes through the setter so that the size and both buffers agree from the start.
    setViewSize(1024);
}

uint16_t CXYController::getGridXCount() const
{
    return m_gridXCount;
}

uint16_t CXYController::getGridYCount() const
{
    return m_gridYCount;
}

uint16_t CXYController::getViewSize() const
{
    return m_viewSize;
}

void CXYController::setViewSize(unsigned short size)
{
    // The display thread may be reading the buffers: resizing moves them.
    std::lock_guard<std::recursive_mutex> lock(m_viewMutex);
    m_viewSize = size;
    // Values cut off by shrinking are lost: going from 1024 to 16 and back gives zeros from index
    // 16 on.
    m_xAxis.resize(size, 0.0f);
    m_yAxis.resize(size, 0.0f);
}

std::vector<float>& CXYController::getXAxis()
{
    return m_xAxis;
}

std::vector<float>& CXYController::getYAxis()
{
    return m_yAxis;
}

void CXYController::lockView()
{
    m_viewMutex.lock();
}

void CXYController::unlockView()
{
    m_viewMutex.unlock();
}

void CXYController::clearView()
{
    std::lock_guard<std::recursive_mutex> lock(m_viewMutex);
    // A caller may have shrunk a buffer through getXAxis/getYAxis.
    std::fill_n(m_xAxis.begin(), std::min<size_t>(m_viewSize, m_xAxis.size()), 0.0f);
    std::fill_n(m_yAxis.begin(), std::min<size_t>(m_viewSize, m_yAxis.size()), 0.0f);
}

bool CXYController::isEnable() const
{
    return m_enabled;
}

void CXYController::setEnable(bool enable)
{
    // Swapping and comparing in one atomic step means that of two threads enabling at once, one
    // sees the change and clears.
    if (m_enabled.exchange(enable) == enable) {
        return;
    }
    if (enable) {
        clearView();
    }
}

void CXYController::setSrcXAxis(trApp_osc_source source)
{
    m_srcX = source;
}

trApp_osc_source CXYController::getSrcXAxis() const
{
    return m_srcX;
}

void CXYController::setSrcYAxis(trApp_osc_source source)
{
    m_srcY = source;
}

trApp_osc_source CXYController::getSrcYAxis() const
{
    return m_srcY;
}
