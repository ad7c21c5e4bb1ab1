// A process in which the bridge module cannot be imported, and later can.
#include <Python.h>
#include <gtest/gtest.h>
#include <tr_ptcc.h>
#include <tr_testing/stderr_capture.h>

#include <string>

namespace {

// Takes the interpreter lock for each script, since the test gives it up right after starting the
// interpreter.
void run(const char* code)
{
    PyGILState_STATE state = PyGILState_Ensure();
    ASSERT_EQ(PyRun_SimpleString(code), 0);
    PyGILState_Release(state);
}

TEST(PtccNoBridgeModule, EveryEntryFailsCleanlyAndALaterCallRetries)
{
    // This process runs the interpreter itself; the library must use it.
    Py_InitializeEx(0);
    // Initialising leaves this thread holding the interpreter lock; releasing it lets other
    // threads take it.
    PyEval_SaveThread();
    // A None entry in sys.modules makes the import raise ModuleNotFoundError, even though the
    // module is on the path.
    run("import sys\nsys.modules['tr_ptcc_bridge'] = None");

    tr_testing::StderrCapture stderrCapture;
    EXPECT_EQ(tr_PtccInit(), TR_PTCC_EPYTHON);
    const std::string log = stderrCapture.stop();
    const std::string error = tr_PtccGetLastPythonError();
    EXPECT_NE(error.find("tr_ptcc_bridge"), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks the prefix of the log.
    EXPECT_EQ(log.rfind("[E] {ptcc_bridge.cpp:ptcc::Result ptcc::{anonymous}::consumeError(", 0), 0u) << log;
    EXPECT_NE(log.find(") " + error + "\n"), std::string::npos) << log;
    char buffer[32];
    size_t count = 0;
    EXPECT_EQ(tr_PtccListPorts(buffer, sizeof buffer, &count), TR_PTCC_EPYTHON);
    bool isError = false;
    EXPECT_EQ(tr_PtccIsErrorStatus(1, &isError), TR_PTCC_EPYTHON);
    EXPECT_STREQ(tr_PtccGetStatusText(1), "unknown status code");
    EXPECT_STREQ(tr_PtccGetProtocolRevision(), "unknown");
    tr_ptcc_monitor_t monitor{};
    // Not TR_PTCC_EPYTHON: this entry looks for an open device and does not try to create a
    // bridge.
    EXPECT_EQ(tr_PtccGetMonitor(&monitor), TR_PTCC_ENOINIT);
    EXPECT_EQ(tr_PtccRelease(), TR_PTCC_OK);

    // With the entry gone the import searches the path again, and the next init builds a new
    // bridge.
    run("import sys\ndel sys.modules['tr_ptcc_bridge']");
    EXPECT_EQ(tr_PtccInit(), TR_PTCC_OK);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "");
    EXPECT_STREQ(tr_PtccGetProtocolRevision(), "standin-1");
    // The library appended its search path behind the entries already there.
    run("import sys\nassert sys.path[-2:] == ['/opt/trelvik/lib/python', "
        "'/opt/trelvik/lib/python/ptcc_library'], sys.path\n"
        "assert sys.path.index('/workspace/build/lib/python') > 0");
    EXPECT_EQ(tr_PtccRelease(), TR_PTCC_OK);
}

} // namespace
