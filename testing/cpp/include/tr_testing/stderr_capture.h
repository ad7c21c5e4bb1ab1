// Captures what the test process writes to its standard error: the "[E]"
// and "[W]" lines of the libraries, for one scope.
// Threads: descriptor 2 belongs to the whole process, so while a capture is
// active every thread's writes to it are captured. Captures may nest only in
// scope order (the inner one ends first). Use a capture from one thread.
#ifndef TR_TESTING_STDERR_CAPTURE_H
#define TR_TESTING_STDERR_CAPTURE_H

#include <string>

namespace tr_testing {

class StderrCapture {
public:
    // From here on, descriptor 2 writes into an unnamed temporary file.
    // Throws std::runtime_error when it cannot.
    StderrCapture();
    // Gives descriptor 2 back, unless stop() did already.
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written so far; the capture goes on.
    std::string text() const;
    // Gives descriptor 2 back and returns all that was written (again "" on
    // a second call).
    std::string stop();

private:
    int m_file = -1;
    int m_saved = -1;
};

} // namespace tr_testing

#endif
