// Drives the stand-in bridge module from C++ tests through the interpreter
// that the library runs.
#ifndef PTCC_TESTS_STANDIN_H
#define PTCC_TESTS_STANDIN_H

#include <string>

namespace standin {

// Runs Python statements with the stand-in imported as b; fails the test when
// they raise.
void exec(const std::string& code);
// The repr() of a Python expression evaluated with b imported.
std::string eval(const std::string& expression);
// Empties the script and the recorded calls.
void reset();
// Blocks (interpreter lock free) until the function was called n times;
// fails the test after 30 s.
void waitForCalls(const std::string& function, int n);

} // namespace standin

#endif
