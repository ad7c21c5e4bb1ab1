// Status LEDs through sysfs trigger files, the Ethernet LED through the PHY.
#include <led_system.h>
#include <tr_hw.h>

#include <tr_diag.h>

#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Writable and visible to other source files, so the path can be replaced at run time; a new one
// must fit TR_LED_TRIGGER_PATH_SIZE with its terminator.
char mmc_Led_trigger[TR_LED_TRIGGER_PATH_SIZE] = "/sys/devices/platform/led-system/leds/led8/trigger";
char heartbeat_Led_trigger[TR_LED_TRIGGER_PATH_SIZE] = "/sys/devices/soc0/led-system-red/leds/led9/trigger";

namespace {

// Serialises the PHY requests; the sysfs LEDs do not use it.
pthread_mutex_t phy_mutex = PTHREAD_MUTEX_INITIALIZER;

struct PhyAccess {
    char interface[IFNAMSIZ];
    uint16_t phy_address;
    uint16_t reg;
};

const PhyAccess eth = {"eth0", 1, 0x1B};

// What led_SetEthState writes for on; off writes 0.
constexpr uint16_t phy_leds_on = 0x0F00;

// One MII request on eth0 with phy_mutex held; 0 or a negated error number.
int phyAccess(unsigned long request, uint16_t in, uint16_t* out)
{
    pthread_mutex_lock(&phy_mutex);
    // The socket is just a handle for the interface request; nothing is sent through it.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        // Saved before the unlock and the logging, either of which could change errno.
        const int error = errno;
        pthread_mutex_unlock(&phy_mutex);
        TR_ERROR("Failed to create socket: %d (%s)", error, strerror(error));
        return -error;
    }
    ifreq request_data{};
    // The structure starts zeroed, so copying at most IFNAMSIZ - 1 characters leaves the name
    // terminated.
    std::strncpy(request_data.ifr_name, eth.interface, IFNAMSIZ - 1);
    // The MII data sits in place in the request, as the kernel reads it.
    mii_ioctl_data* mii = reinterpret_cast<mii_ioctl_data*>(&request_data.ifr_ifru);
    mii->phy_id = eth.phy_address;
    mii->reg_num = eth.reg;
    mii->val_in = in;
    mii->val_out = 0;
    int result = 0;
    if (ioctl(sock, request, &request_data) < 0) {
        // Taken before close, which could replace errno.
        result = -errno;
    } else if (out) {
        *out = mii->val_out;
    }
    close(sock);
    pthread_mutex_unlock(&phy_mutex);
    return result;
}

// Reads the whole first line, however long: a trigger list can exceed any
// fixed buffer, and the active trigger may stand at its end.
bool readFirstLine(const char* path, char** line)
{
    FILE* file = std::fopen(path, "re");
    if (!file) {
        TR_ERROR("Failed to open file: %s - %s", path, strerror(errno));
        return false;
    }
    // Zero capacity and a null pointer make getline allocate the line itself. On success the
    // caller must free it.
    size_t capacity = 0;
    *line = nullptr;
    const ssize_t length = getline(line, &capacity, file);
    std::fclose(file);
    if (length < 0) {
        // getline may have allocated a buffer even when it fails, as on an empty file.
        std::free(*line);
        *line = nullptr;
        return false;
    }
    return true;
}

// sysfs lists all triggers and brackets the active one: "none [mmc0] timer" contains "[mmc0]" and
// reads as on, "[none] mmc0 timer" reads as off. Another active trigger also reads as off.
int getTriggerState(const char* path, const char* active, const char* name, bool* on)
{
    if (!on) {
        TR_ERROR("NULL pointer provided");
        return TR_HW_NULL;
    }
    char* line = nullptr;
    if (!readFirstLine(path, &line)) {
        TR_ERROR("Failed to read %s LED state from %s", name, path);
        return TR_HW_UNSUPPORTED;
    }
    *on = std::strstr(line, active) != nullptr;
    std::free(line);
    return TR_HW_OK;
}

int setTriggerState(const char* path, const char* trigger, const char* name)
{
    if (!SetValueToFile(path, trigger)) {
        TR_ERROR("Failed to set %s LED state to %s", name, trigger);
        return TR_HW_UNSUPPORTED;
    }
    return TR_HW_OK;
}

} // namespace

extern "C" {

// Returns 1 or 0, not a TR_HW code. A line longer than size - 1 characters is cut.
int GetValueFromFile(const char* path, char* buffer, int size)
{
    if (!path || !buffer || size <= 0) {
        return 0;
    }
    FILE* file = std::fopen(path, "re");
    if (!file) {
        TR_ERROR("Failed to open file: %s - %s", path, strerror(errno));
        return 0;
    }
    const bool read = std::fgets(buffer, size, file) != nullptr;
    std::fclose(file);
    if (!read) {
        return 0;
    }
    // Without a newline strcspn stops at the terminator, so the store changes nothing.
    buffer[std::strcspn(buffer, "\n")] = '\0';
    return 1;
}

int SetValueToFile(const char* path, const char* text)
{
    if (!path || !text) {
        return 0;
    }
    // There is no O_CREAT: a missing trigger file is an error and is not created.
    const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        TR_ERROR("Failed to open file: %s - %s", path, strerror(errno));
        return 0;
    }
    // sysfs takes a trigger in one write() and refuses an unknown one there.
    const size_t length = std::strlen(text);
    const ssize_t written = write(fd, text, length);
    // Closed before the result is judged, so the descriptor is released even after a failed write,
    // and a failing close counts as failure.
    const bool closed = close(fd) == 0;
    return written == static_cast<ssize_t>(length) && closed ? 1 : 0;
}

// Returns 0 or a negated error number; the led_ functions turn that into TR_HW codes.
int phy_read(uint16_t* value)
{
    if (!value) {
        return -EINVAL;
    }
    const int rc = phyAccess(SIOCGMIIREG, 0, value);
    if (rc < 0) {
        TR_ERROR("phy_read (%d)", rc);
    }
    return rc;
}

int phy_write(uint16_t value)
{
    // The null output tells phyAccess that there is no value to return.
    const int rc = phyAccess(SIOCSMIIREG, value, nullptr);
    if (rc < 0) {
        TR_ERROR("phy_write (%d)", rc);
    }
    return rc;
}

int led_GetMMCState(bool* on)
{
    return getTriggerState(mmc_Led_trigger, "[mmc0]", "MMC", on);
}

int led_SetMMCState(bool on)
{
    // Choosing "none" detaches the LED from card activity.
    return setTriggerState(mmc_Led_trigger, on ? "mmc0" : "none", "MMC");
}

int led_GetHeartBeatState(bool* on)
{
    return getTriggerState(heartbeat_Led_trigger, "[heartbeat]", "HB", on);
}

int led_SetHeartBeatState(bool on)
{
    return setTriggerState(heartbeat_Led_trigger, on ? "heartbeat" : "none", "HB");
}

int led_GetEthState(bool* on)
{
    if (!on) {
        TR_ERROR("NULL pointer provided");
        return TR_HW_NULL;
    }
    uint16_t value = 0;
    // On failure the caller's flag is left unchanged.
    if (phy_read(&value) != 0) {
        return TR_HW_UNSUPPORTED;
    }
    *on = value != 0;
    return TR_HW_OK;
}

int led_SetEthState(bool on)
{
    // Replaces the whole register, keeping none of its previous bits.
    return phy_write(on ? phy_leds_on : 0) == 0 ? TR_HW_OK : TR_HW_UNSUPPORTED;
}

} // extern "C"
