// Sysfs text fuzz target: whatever a trigger or XADC file holds, the readers
// answer without fault, stay inside their buffers, and a trigger state is
// "on" exactly when the active trigger stands in brackets on the first line.
#include <led_system.h>
#include <sensors.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string scratchFile()
{
    char path[] = "/tmp/tr-hw-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::abort();
    }
    close(fd);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string file = [] {
        const std::string path = scratchFile();
        // The trigger path is a writable global of the library.
        if (path.size() >= sizeof mmc_Led_trigger) {
            std::abort();
        }
        std::strcpy(mmc_Led_trigger, path.c_str());
        std::atexit([] { std::remove(mmc_Led_trigger); });
        return path;
    }();
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) {
        std::abort();
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string first_line = text.substr(0, text.find('\n'));
    bool on = false;
    if (led_GetMMCState(&on) == 0) {
        // Bytes after a NUL are beyond the C string the reader sees.
        const std::string visible = first_line.substr(0, first_line.find('\0'));
        if (on != (visible.find("[mmc0]") != std::string::npos)) {
            std::abort();
        }
    }

    char line[16];
    std::memset(line, 0x7F, sizeof line);
    if (GetValueFromFile(file.c_str(), line, 8) == 1 && std::memchr(line, '\0', 8) == nullptr) {
        std::abort();
    }
    if (line[8] != 0x7F) {
        std::abort();
    }

    uint32_t value = 0;
    float fvalue = 0;
    sens_GetValueFromFile(file.c_str(), &value);
    sens_GetFValueFromFile(file.c_str(), &fvalue);
    return 0;
}
