// What coolwatch prints: tables or one-line JSON on standard output, failure
// reports on standard error. Functions returning bool return false when they
// reported a failure.
#ifndef COOLWATCH_PRINTERS_H
#define COOLWATCH_PRINTERS_H

#include <cstdint>

#include "tr_ptcc.h"

namespace coolwatch {

// "[Error] <what>: <error text> (<last Python error>)", the part in
// parentheses only when there is one.
void reportError(const char* what, tr_ptcc_error code);

void printMonitor(const tr_ptcc_monitor_t& monitor);
void printMonitorJson(const tr_ptcc_monitor_t& monitor);
bool printParams(tr_ptcc_register_t reg, bool json);
bool printLabMMonitor(bool json);
bool printLabMParams(tr_ptcc_register_t reg, bool json);
bool printIden(bool json);
void printLinkState(bool json);
bool listPorts(bool json);
bool printGainValues(bool json);

// Prints the poller's new samples until the process is interrupted; returns
// only on failure.
bool watchMonitor(uint32_t period_ms, bool json);

} // namespace coolwatch

#endif
