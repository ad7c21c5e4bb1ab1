// tr-board-sim: the board API's generator and board-model functions
// (tr_board_api.h), simulated for tests and the simulation install, and
// the controls tests use to watch and script it.
//
// The simulated board has two output channels, each with amplitude (0 to
// 1 V), offset (-1 to 1 V; amplitude plus offset within 1 V), waveform
// (the three of tr_waveform_t), frequency (0 to 62.5 MHz), an enable flag
// and a count of trigger resets. Calls outside these ranges change nothing
// and return a code below; tr_GetError gives the texts, NULL for codes it
// does not know. tr_GenReset sets both channels to 1 V sine at 1 kHz, no
// offset, disabled. The model code is 1 unless set.
//
// Threads: every function takes one mutex of the simulation; any thread
// may call them. State is per process.
#ifndef TR_BOARD_SIM_H
#define TR_BOARD_SIM_H

#include <string>
#include <vector>

namespace tr_board_sim {

enum Code {
    CODE_OK = 0,
    CODE_CHANNEL = 1,  // "Invalid output channel"
    CODE_RANGE = 2,    // "Value out of range"
    CODE_WAVEFORM = 3, // "Invalid waveform"
    CODE_FAILED = 4,   // "Operation failed"
};

struct Channel {
    float amplitude = 1.0f;
    float offset = 0.0f;
    int waveform = 0;
    float frequency = 1000.0f;
    bool enabled = false;
    int triggerResets = 0;
};

// Back to the state after tr_GenReset, model 1, no scripted failures, an
// empty call log and no model queries counted.
void reset();
// Every call of the board API in order, as "name(arg, ...)" with channels
// and waveforms as numbers, floats as printf's "%.9g" and tr_GenFreqDirect's
// whole hertz in full: "tr_GenAmp(0, 0.5)", "tr_GenFreqDirect(0, 16777217)".
std::vector<std::string> calls();
void clearCalls();
// Calls of `name` ("tr_GenAmp", ...) after the first `after` of them
// return `code` without acting (logged all the same); code 0 ends the
// script for that name.
void failCall(const std::string& name, int code, int after = 0);
// What tr_HPGetModel gives: the model (any int, negative ones included), or
// `code` (non-zero) and the model left as the caller had it.
void setModel(int model, int code = 0);
// Calls of tr_HPGetModel so far.
int modelQueries();
// Output channel 0 or 1.
Channel channel(int index);

} // namespace tr_board_sim

#endif
