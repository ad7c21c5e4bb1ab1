#include "standin.h"

#include <Python.h>
#include <gtest/gtest.h>
#include <tr_ptcc.h>

#include <string>

namespace standin {
namespace {

// The library starts the interpreter; the tests then borrow it.
void ensureInterpreter()
{
    // This call needs a bridge but no device, so it starts the interpreter without opening
    // anything.
    if (!Py_IsInitialized())
        tr_PtccGetProtocolRevision();
    ASSERT_TRUE(Py_IsInitialized());
}

// Holds the interpreter lock for a scope, early returns included. Construct it only after
// ensureInterpreter().
class Gil {
public:
    Gil() : m_state(PyGILState_Ensure()) {}
    ~Gil() { PyGILState_Release(m_state); }

private:
    PyGILState_STATE m_state;
};

PyObject* globals()
{
    PyObject* main = PyImport_AddModule("__main__"); // borrowed
    PyObject* dict = PyModule_GetDict(main);         // borrowed
    PyRun_String("import tr_ptcc_bridge as b\nimport threading\n", Py_file_input, dict, dict);
    return dict;
}

} // namespace

void exec(const std::string& code)
{
    ensureInterpreter();
    Gil gil;
    PyObject* dict = globals();
    PyObject* result = PyRun_String(code.c_str(), Py_file_input, dict, dict);
    if (result == nullptr) {
        PyErr_Print();
        ADD_FAILURE() << "stand-in script raised: " << code;
        return;
    }
    Py_DECREF(result);
}

std::string eval(const std::string& expression)
{
    ensureInterpreter();
    Gil gil;
    PyObject* dict = globals();
    PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, dict, dict);
    if (result == nullptr) {
        PyErr_Print();
        ADD_FAILURE() << "stand-in expression raised: " << expression;
        return {};
    }
    PyObject* repr = PyObject_Repr(result);
    // The UTF-8 buffer belongs to repr, so it is copied before the reference is dropped. A Python
    // string keeps its quotes: 'ab' gives four characters.
    std::string text = repr ? PyUnicode_AsUTF8(repr) : "";
    Py_XDECREF(repr);
    Py_DECREF(result);
    return text;
}

void reset()
{
    exec("b.reset()");
}

void waitForCalls(const std::string& function, int n)
{
    // time.sleep() releases the interpreter lock, which lets the poller make the awaited calls.
    exec("import time\ndeadline = time.monotonic() + 30\n"
         "while len(b.calls('" +
         function + "')) < " + std::to_string(n) + " and time.monotonic() < deadline: time.sleep(0.005)");
    ASSERT_GE(std::stoi(eval("len(b.calls('" + function + "'))")), n) << function;
}

} // namespace standin
