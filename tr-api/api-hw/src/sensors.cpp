// XADC readings through the IIO sysfs files.
#include <sensors.h>

#include <tr_diag.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool pathOf(char* path, size_t size, const char* name, const char* suffix)
{
    const int n = std::snprintf(path, size, "%s%s%s", TR_XADC_DIR, name, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

int rail(const char* name, uint32_t* raw, float* value)
{
    if (!raw || !value) {
        TR_ERROR("NULL pointer");
        return -1;
    }
    char raw_path[256];
    char scale_path[256];
    if (!pathOf(raw_path, sizeof raw_path, name, "_raw") ||
        !pathOf(scale_path, sizeof scale_path, name, "_scale")) {
        return -1;
    }
    uint32_t r = 0;
    float scale = 0;
    if (sens_GetValueFromFile(raw_path, &r) != 0 || sens_GetFValueFromFile(scale_path, &scale) != 0) {
        return -1;
    }
    *raw = r;
    *value = static_cast<float>(r) * scale / 1000.0f;
    return 0;
}

} // namespace

extern "C" {

int sens_GetValueFromFile(const char* path, uint32_t* value)
{
    if (!path || !value) {
        TR_ERROR("NULL pointer");
        return -1;
    }
    FILE* file = std::fopen(path, "re");
    if (!file) {
        TR_ERROR("Can't open %s: %s", path, strerror(errno));
        return -1;
    }
    unsigned int read = 0;
    const int n = std::fscanf(file, "%u", &read);
    std::fclose(file);
    if (n != 1) {
        TR_ERROR("Failed to read value from %s", path);
        return -1;
    }
    *value = read;
    return 0;
}

int sens_GetFValueFromFile(const char* path, float* value)
{
    if (!path || !value) {
        TR_ERROR("NULL pointer");
        return -1;
    }
    FILE* file = std::fopen(path, "re");
    if (!file) {
        TR_ERROR("Can't open %s: %s", path, strerror(errno));
        return -1;
    }
    float read = 0;
    const int n = std::fscanf(file, "%f", &read);
    std::fclose(file);
    if (n != 1) {
        TR_ERROR("Failed to read float from %s", path);
        return -1;
    }
    *value = read;
    return 0;
}

float sens_GetCPUTemp(uint32_t* raw)
{
    if (!raw) {
        TR_ERROR("NULL pointer");
        return -1.0f;
    }
    uint32_t offset = 0;
    uint32_t r = 0;
    float scale = 0;
    if (sens_GetValueFromFile(TR_XADC_DIR "in_temp0_offset", &offset) != 0 ||
        sens_GetValueFromFile(TR_XADC_DIR "in_temp0_raw", &r) != 0 ||
        sens_GetFValueFromFile(TR_XADC_DIR "in_temp0_scale", &scale) != 0) {
        return -1.0f;
    }
    *raw = r;
    // The offset is negative and read wrapped; the wrapped sum taken as
    // signed is the true sum, also below 0 °C.
    const int32_t sum = static_cast<int32_t>(r + offset);
    return static_cast<float>(sum) * scale / 1000.0f;
}

int sens_GetPowerVCCINT(uint32_t* raw, float* value)
{
    return rail("in_voltage0_vccint", raw, value);
}

int sens_GetPowerVCCAUX(uint32_t* raw, float* value)
{
    return rail("in_voltage1_vccaux", raw, value);
}

int sens_GetPowerVCCBRAM(uint32_t* raw, float* value)
{
    return rail("in_voltage2_vccbram", raw, value);
}

int sens_GetPowerVCCPINT(uint32_t* raw, float* value)
{
    return rail("in_voltage3_vccpint", raw, value);
}

int sens_GetPowerVCCPAUX(uint32_t* raw, float* value)
{
    return rail("in_voltage4_vccpaux", raw, value);
}

int sens_GetPowerVCCDDR(uint32_t* raw, float* value)
{
    return rail("in_voltage5_vccoddr", raw, value);
}

int sens_GetPowerI4(uint32_t* raw, float* value)
{
    if (!raw || !value) {
        TR_ERROR("NULL pointer");
        return -1;
    }
    const char* path = TR_XADC_DIR "in_voltage12_raw";
    FILE* file = std::fopen(path, "re");
    if (!file) {
        TR_ERROR("Can't open %s", path);
        *raw = 0;
        *value = 0;
        return -1;
    }
    unsigned int read = 0;
    const int n = std::fscanf(file, "%u", &read);
    std::fclose(file);
    if (n != 1) {
        read = 0;
    }
    *raw = read;
    const float fraction = static_cast<float>(read) / 4095.0f;
    *value = static_cast<float>(fraction * 60.99 / 4.99);
    return n == 1 ? 0 : 1;
}

} // extern "C"
