#include "python_api.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#define PTCC_PY_VERSION Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION)

namespace ptcc::py {
namespace {

Api g_api;
std::atomic<bool> g_loaded{false};

template <typename T>
bool resolve(void* handle, const char* name, T& slot, std::string& error)
{
    slot = reinterpret_cast<T>(dlsym(handle, name));
    if (slot == nullptr && error.empty())
        error = std::string("missing interpreter symbol ") + name;
    return slot != nullptr;
}

} // namespace

bool load(std::string& error)
{
    if (g_loaded.load())
        return true;
    error.clear();
    // An interpreter already in the process (python3 itself, or a program
    // linked with libpython) is the one to use.
    void* handle = RTLD_DEFAULT;
    if (dlsym(RTLD_DEFAULT, "Py_IsInitialized") == nullptr) {
        // Global, because the interpreter's own extension modules expect its
        // symbols in the global scope.
        handle = dlopen(PTCC_LIBPYTHON, RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            error = why ? why : "cannot load " PTCC_LIBPYTHON;
            return false;
        }
    }
    Api api;
#define PTCC_PY_RESOLVE(name) resolve(handle, #name, api.name, error);
    PTCC_PY_FUNCTIONS(PTCC_PY_RESOLVE)
    PTCC_PY_EXCEPTIONS(PTCC_PY_RESOLVE)
#undef PTCC_PY_RESOLVE
    if (!error.empty())
        return false;

    // Objects and structures are laid out per minor version.
    const char* version = api.Py_GetVersion();
    const size_t n = std::strlen(PTCC_PY_VERSION);
    if (std::strncmp(version, PTCC_PY_VERSION, n) != 0 || version[n] != '.') {
        error = std::string("the process runs Python ") + version +
                ", the library is built for Python " PTCC_PY_VERSION;
        return false;
    }
    g_api = api;
    g_loaded.store(true);
    return true;
}

bool loaded()
{
    return g_loaded.load();
}

const Api& api()
{
    return g_api;
}

} // namespace ptcc::py
