// Process-wide state of the updater program, read by its console callbacks.
#ifndef TR_UPDATER_PROGRAM_H
#define TR_UPDATER_PROGRAM_H

#include "options.h"

#include <atomic>

extern Options g_option;
extern std::atomic<int> g_returnValue;

#endif
