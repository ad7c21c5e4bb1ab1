// tr-lcr-sim: the LCR core (lcr_core.h), simulated for tests and the
// simulation install. It keeps the settings and the init/run state, drives
// the generator through a CLCRGenerator and the module through a
// CLCRHardware of libtr-lcr, and logs every call.
//
// Before lcr_Init (and after lcr_Release) every call but lcr_Init returns
// 7. Settings are checked (5 for values out of range or null outputs):
// frequency 1 Hz to 1 MHz, amplitude 0 to 1 V, offset -1 to 1 V, the
// calibration and shunt modes of lcr_types.h, a custom shunt above 0 ohms.
// Generator and shunt calls return what CLCRGenerator (the board API's
// code) and CLCRHardware return.
//
// Threads: one mutex of the simulation around every call; state is per
// process.
#ifndef TR_LCR_SIM_H
#define TR_LCR_SIM_H

#include <string>
#include <vector>

namespace tr_lcr_sim {

// Released, default settings, empty log, no scripted results. The module
// state (the CLCRHardware) is made anew.
void reset();
// Every core call in order, "name(args)": bools as 0/1, floats as "%.9g",
// pointers as "ptr" or "null": "lcr_SetFrequency(1000)".
std::vector<std::string> calls();
// The next calls of `name` return `code` without acting (logged all the
// same); 0 ends the script.
void failCall(const std::string& name, int code);

} // namespace tr_lcr_sim

#endif
