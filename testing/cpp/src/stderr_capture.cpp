/*
 * Points descriptor 2 at an unnamed temporary file and later puts the old one back. The
 * constructor keeps a copy of the old descriptor, text() reads the file so far, and stop()
 * restores the copy. An m_file of -1 means that the capture is over.
 */
#include "tr_testing/stderr_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace tr_testing {

namespace {

// An unnamed file: nothing is left behind however the test ends.
int unnamedFile()
{
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without O_TMPFILE.
        std::string pattern = dir + "/tr-stderr-XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(pattern.c_str());
        }
    }
    return fd;
}

// Buffered text must go where descriptor 2 pointed when it was written, so this runs before a
// switch or a read.
void flushStreams()
{
    std::cerr.flush();
    std::fflush(stderr);
}

} // namespace

StderrCapture::StderrCapture()
{
    flushStreams();
    m_file = unnamedFile();
    // Asking for 3 or higher keeps the copy off the standard descriptors, even if one of them is
    // closed.
    m_saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (m_file < 0 || m_saved < 0 || ::dup2(m_file, 2) < 0) {
        const int error = errno;
        if (m_file >= 0) {
            ::close(m_file);
        }
        if (m_saved >= 0) {
            ::close(m_saved);
        }
        throw std::runtime_error(std::string("cannot capture standard error: ") + std::strerror(error));
    }
}

StderrCapture::~StderrCapture()
{
    stop();
}

std::string StderrCapture::text() const
{
    if (m_file < 0) {
        return {};
    }
    flushStreams();
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // pread() leaves the file offset alone; descriptor 2 shares it, and moving it would misplace
    // later writes.
    while ((n = ::pread(m_file, buffer, sizeof buffer, offset)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

std::string StderrCapture::stop()
{
    if (m_file < 0) {
        return {};
    }
    // Read before descriptor 2 is switched back, because text() flushes what is still buffered
    // into the file.
    std::string out = text();
    ::dup2(m_saved, 2);
    ::close(m_saved);
    ::close(m_file);
    m_saved = -1;
    m_file = -1;
    return out;
}

} // namespace tr_testing
