// The interpreter's C API, reached through a table resolved at run time.
//
// The library never names a libpython symbol at link time: inside a Python
// process (the extension, or ctypes) the running interpreter's own symbols are
// used, and only a process without one gets libpython loaded, once. A second
// interpreter copy in one process would split the interpreter state.
#ifndef PTCC_PYTHON_API_H
#define PTCC_PYTHON_API_H

#include <Python.h>

#include <string>

namespace ptcc::py {

// clang-format off
#define PTCC_PY_FUNCTIONS(X)       \
    X(Py_IsInitialized)            \
    X(Py_InitializeEx)             \
    X(Py_GetVersion)               \
    X(PyEval_SaveThread)           \
    X(PyGILState_Ensure)           \
    X(PyGILState_Release)          \
    X(Py_IncRef)                   \
    X(Py_DecRef)                   \
    X(PyImport_ImportModule)       \
    X(PyObject_GetAttrString)      \
    X(Py_BuildValue)               \
    X(PyObject_CallObject)         \
    X(PyObject_Str)                \
    X(PyObject_IsTrue)             \
    X(PyErr_Occurred)              \
    X(PyErr_Fetch)                 \
    X(PyErr_NormalizeException)    \
    X(PyErr_GivenExceptionMatches) \
    X(PyErr_Clear)                 \
    X(PySys_GetObject)             \
    X(PyList_Append)               \
    X(PyList_Size)                 \
    X(PyList_GetItem)              \
    X(PySequence_Check)            \
    X(PySequence_Size)             \
    X(PySequence_GetItem)          \
    X(PySequence_Contains)         \
    X(PyDict_GetItemString)        \
    X(PyUnicode_FromString)        \
    X(PyUnicode_AsUTF8AndSize)     \
    X(PyFloat_AsDouble)            \
    X(PyLong_AsLong)               \
    X(PyLong_AsUnsignedLongLong)

#define PTCC_PY_EXCEPTIONS(X)    \
    X(PyExc_TimeoutError)        \
    X(PyExc_NotImplementedError) \
    X(PyExc_LookupError)         \
    X(PyExc_ValueError)          \
    X(PyExc_TypeError)           \
    X(PyExc_OSError)
// clang-format on

struct Api {
#define PTCC_PY_MEMBER(name) decltype(&::name) name = nullptr;
    PTCC_PY_FUNCTIONS(PTCC_PY_MEMBER)
    PTCC_PY_EXCEPTIONS(PTCC_PY_MEMBER)
#undef PTCC_PY_MEMBER
};

// Resolves the table; on failure returns false and explains in error. Not
// thread-safe: callers serialise it (the interpreter mutex).
bool load(std::string& error);
bool loaded();
const Api& api();

} // namespace ptcc::py

#endif
