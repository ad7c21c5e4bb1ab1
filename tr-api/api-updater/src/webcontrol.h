// WebSocket control mode: a web front end drives downloads and installs.
#ifndef TR_UPDATER_WEBCONTROL_H
#define TR_UPDATER_WEBCONTROL_H

#include <atomic>

// Set by "stop", "reboot" or a termination signal; ends the service loop.
extern std::atomic<bool> g_stopWC;

// Serves port 9092 until g_stopWC is set; returns the exit status.
int runWebControl();

#endif
