// Python binding of the cooler C interface, import name _tr_ptcc_py.
// Every wrapper releases the interpreter lock around its C call, so that the
// bridge can take it from this thread or from its poller.
%module(threads="1") tr_ptcc_py

%{
#include "tr_ptcc.h"

#include <vector>
%}

%include <stdint.i>
%include <std_vector.i>
%include <cpointer.i>

%template(FloatVector) std::vector<float>;

// Scalar outputs are not passed; they follow the result code in a list.
%define PTCC_OUTPUT(TYPE, NAME, TO_PYTHON)
%typemap(in, numinputs=0) TYPE *NAME (TYPE temp = 0) { $1 = &temp; }
%typemap(argout) TYPE *NAME { $result = SWIG_Python_AppendOutput($result, TO_PYTHON(*$1)); }
%enddef
PTCC_OUTPUT(bool, connected, PyBool_FromLong)
PTCC_OUTPUT(bool, is_error, PyBool_FromLong)
PTCC_OUTPUT(float, kelvin, PyFloat_FromDouble)
PTCC_OUTPUT(uint64_t, count, PyLong_FromUnsignedLongLong)
PTCC_OUTPUT(size_t, count, PyLong_FromSize_t)

// Enumerations travel as int: the device may report a value outside them.
%define PTCC_ENUM_OUTPUT(TYPE, NAME)
%typemap(in, numinputs=0) TYPE *NAME (int temp = 0) { $1 = reinterpret_cast<TYPE *>(&temp); }
%typemap(argout) TYPE *NAME { $result = SWIG_Python_AppendOutput($result, PyLong_FromLong(temp$argnum)); }
%enddef
PTCC_ENUM_OUTPUT(tr_ptcc_module_t, type)
PTCC_ENUM_OUTPUT(tr_ptcc_error, code)

// Text outputs: the caller passes only the size. The wrapper's buffer holds
// 1024 characters and a terminator; a larger size is clamped to the buffer.
%typemap(in, fragment=SWIG_AsVal_frag(size_t)) (char *buffer, size_t size)
    (char temp[1025], size_t requested = 0, int ecode = 0) {
  ecode = SWIG_AsVal_size_t($input, &requested);
  if (!SWIG_IsOK(ecode)) {
    SWIG_exception_fail(SWIG_ArgError(ecode), "in method '" "$symname" "', argument " "$argnum" " of type '" "size_t" "'");
  }
  temp[0] = '\0';
  $1 = temp;
  $2 = requested < sizeof temp ? requested : sizeof temp;
}
%typemap(argout, fragment="SWIG_FromCharPtr") (char *buffer, size_t size) {
  $result = SWIG_Python_AppendOutput($result, SWIG_FromCharPtr($1));
}

%include "tr_ptcc.h"

%pointer_functions(tr_ptcc_monitor_t, p_tr_ptcc_monitor_t);
%pointer_functions(tr_ptcc_params_t, p_tr_ptcc_params_t);
%pointer_functions(tr_ptcc_labm_params_t, p_tr_ptcc_labm_params_t);
%pointer_functions(tr_ptcc_labm_monitor_t, p_tr_ptcc_labm_monitor_t);
%pointer_functions(tr_ptcc_device_iden_t, p_tr_ptcc_device_iden_t);
%pointer_functions(tr_ptcc_module_iden_t, p_tr_ptcc_module_iden_t);

%inline %{
// The gains as a tuple, counted first and then fetched; empty on failure.
std::vector<float> tr_PtccGetLabMGainList(tr_ptcc_error *code)
{
    size_t count = 0;
    *code = tr_PtccGetLabMGainValues(NULL, 0, &count);
    std::vector<float> gains;
    if (*code != TR_PTCC_OK)
        return gains;
    gains.resize(count);
    size_t fetched = 0;
    *code = tr_PtccGetLabMGainValues(gains.data(), gains.size(), &fetched);
    if (*code != TR_PTCC_OK)
        gains.clear();
    else if (fetched < gains.size())
        gains.resize(fetched);
    return gains;
}
%}

// A poller still running when the interpreter shuts down would call into a
// finalising interpreter; stop it while the interpreter is whole.
%init %{
  {
    PyObject *atexit_module = PyImport_ImportModule("atexit");
    PyObject *stop = PyObject_GetAttrString(m, "tr_PtccStopMonitoring");
    PyObject *registered = NULL;
    if (atexit_module && stop)
      registered = PyObject_CallMethod(atexit_module, "register", "O", stop);
    if (!registered)
      PyErr_Clear();
    Py_XDECREF(registered);
    Py_XDECREF(stop);
    Py_XDECREF(atexit_module);
  }
%}
