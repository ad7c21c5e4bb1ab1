// One I2C transfer per call: open, select, transfer, close, all under one
// process-wide mutex so that two threads never interleave address selection
// and transfer.
#include <i2c-helper.h>
#include <tr_hw.h>

#include <tr_diag.h>

extern "C" {
#include <i2c/smbus.h>
}
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// One lock for all buses and devices, so transfers on unrelated buses also wait for each other.
pthread_mutex_t i2c_mutex = PTHREAD_MUTEX_INITIALIZER;

// Maps a failed transfer's error number: EREMOTEIO is always a NACK; the
// other entries are those the function distinguishes.
struct ErrnoMap {
    int timeout; // code for ETIMEDOUT, or 0 when it falls through
    int special; // an extra error number, or 0
    int special_code;
    // Code for the errors that no other entry catches.
    int otherwise;
};

// Tests in a fixed order: EREMOTEIO, timeout, the special number, then the fallback. With
// write_command_map, ETIMEDOUT finds a timeout code of 0 and ends as TR_HW_I2C_WRITE.
int mapError(int error, const ErrnoMap& map)
{
    if (error == EREMOTEIO) {
        return TR_HW_I2C_NACK;
    }
    if (error == ETIMEDOUT && map.timeout) {
        return map.timeout;
    }
    // The first test marks an unused entry, where special is 0.
    if (map.special && error == map.special) {
        return map.special_code;
    }
    return map.otherwise;
}

// The tables decide how one error looks to different callers: ENXIO becomes
// TR_HW_I2C_NOT_RESPONDING for a byte write but TR_HW_I2C_WRITE for a word write.
const ErrnoMap write_byte_map{TR_HW_I2C_TIMEOUT, ENXIO, TR_HW_I2C_NOT_RESPONDING, TR_HW_I2C_WRITE};
const ErrnoMap write_word_map{TR_HW_I2C_TIMEOUT, 0, 0, TR_HW_I2C_WRITE};
const ErrnoMap write_command_map{0, 0, 0, TR_HW_I2C_WRITE};
const ErrnoMap write_buffer_map{0, ENOBUFS, TR_HW_I2C_LENGTH, TR_HW_I2C_WRITE};
const ErrnoMap read_byte_map{TR_HW_I2C_TIMEOUT, 0, 0, TR_HW_I2C_READ};
// Also used by i2c_SMBUS_read_command. A timeout has no code of its own here and is reported as
// TR_HW_I2C_READ.
const ErrnoMap read_word_map{0, 0, 0, TR_HW_I2C_READ};
const ErrnoMap read_buffer_map{TR_HW_I2C_TIMEOUT, 0, 0, TR_HW_I2C_READ};
const ErrnoMap ioctl_read_map{TR_HW_I2C_TIMEOUT, EAGAIN, TR_HW_I2C_BUSY, TR_HW_I2C_READ};
const ErrnoMap ioctl_write_map{TR_HW_I2C_TIMEOUT, ENXIO, TR_HW_I2C_NOT_RESPONDING, TR_HW_I2C_WRITE};

// Runs transfer(fd) with the mutex held from before the open until after the
// close. transfer returns a negated error number on failure; on success
// done(result) stores the outputs.
template <typename Transfer, typename Done>
int transact(const char* path, uint8_t address, uint8_t force, const ErrnoMap& map, Transfer transfer,
             Done done)
{
    int rc = pthread_mutex_lock(&i2c_mutex);
    if (rc != 0) {
        // pthread calls return the error number instead of setting errno, hence strerror(rc).
        TR_ERROR("Failed to lock mutex: %d: %s", rc, strerror(rc));
        return TR_HW_I2C_LOCK;
    }
    int fd = -1;
    // If this fails, its code is returned as it stands: the transfer is skipped and there is no
    // descriptor to close.
    int result = openDevice(path, address, force, &fd);
    if (result == TR_HW_OK) {
        // The result already carries the error number, so whatever close does to errno cannot
        // disturb it.
        const int value = transfer(fd);
        close(fd);
        if (value < 0) {
            result = mapError(-value, map);
        } else {
            // Runs with the mutex still held and only after success, so a failed transfer does not
            // store its result through done.
            done(value);
        }
    }
    rc = pthread_mutex_unlock(&i2c_mutex);
    if (rc != 0) {
        // Logged only; the transfer is over and its result still stands.
        TR_ERROR("Failed to unlock mutex: %d: %s", rc, strerror(rc));
    }
    return result;
}

// The done step for writes, which have no output to store.
void nothing(int) {}

// A negated error number for a failed ioctl, the count for a good one.
int ioctlResult(int rc)
{
    return rc < 0 ? -errno : rc;
}

// Sends a single message through I2C_RDWR. The address travels in the message itself, so this
// request does not depend on the one openDevice selected.
int rdwr(int fd, uint8_t address, uint16_t flags, uint8_t* buffer, int length)
{
    i2c_msg message{};
    message.addr = address;
    message.flags = flags;
    // The callers have limited length to rdwr_max_length; 65536 would wrap to 0 here.
    message.len = static_cast<uint16_t>(length);
    message.buf = buffer;
    i2c_rdwr_ioctl_data data{};
    data.msgs = &message;
    data.nmsgs = 1;
    // Success yields the number of messages done, here 1, not a byte count.
    return ioctlResult(ioctl(fd, I2C_RDWR, &data));
}

// The combined-transfer message counts its bytes in 16 bits.
constexpr int rdwr_max_length = 65535;

} // namespace

extern "C" {

// Opens the bus and selects the device. On success the caller owns the descriptor in fd; on
// failure fd is left unchanged. It takes no lock itself: transact calls it with i2c_mutex held.
int openDevice(const char* path, uint8_t address, uint8_t force, int* fd)
{
    if (!path || !fd) {
        TR_ERROR("Invalid parameters: path=%p, dev_node=%p", static_cast<const void*>(path),
                 static_cast<void*>(fd));
        return TR_HW_NULL;
    }
    if (path[0] == '\0') {
        TR_ERROR("Device path is empty");
        return TR_HW_NULL;
    }
    // Both ends are accepted: 0x03 and 0x77 pass, 0x02 and 0x78 do not.
    if (address < 0x03 || address > 0x77) {
        TR_ERROR("Device address 0x%02X out of range [0x03-0x77]", address);
        return TR_HW_I2C_BAD_ADDRESS;
    }
    const int descriptor = open(path, O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        return errno == EBUSY ? TR_HW_I2C_BUSY : TR_HW_I2C_INIT;
    }
    // I2C_SLAVE refuses an address that a kernel driver has claimed; I2C_SLAVE_FORCE selects it
    // regardless. That refusal comes back as TR_HW_I2C_SLAVE, since EBUSY is mapped to
    // TR_HW_I2C_BUSY only for the open.
    if (ioctl(descriptor, force ? I2C_SLAVE_FORCE : I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        close(descriptor);
        if (error == EIO) {
            return TR_HW_I2C_NOT_RESPONDING;
        }
        return error == ENOTTY ? TR_HW_I2C_BAD_ADDRESS : TR_HW_I2C_SLAVE;
    }
    *fd = descriptor;
    return TR_HW_OK;
}

// Like the other transfer calls here, it checks its arguments before transact, so a bad call
// neither takes the mutex nor touches the bus.
int i2c_SMBUS_write_byte(const char* path, uint8_t address, uint8_t reg, uint8_t value, uint8_t force)
{
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    return transact(
        path, address, force, write_byte_map,
        [&](int fd) { return i2c_smbus_write_byte_data(fd, reg, value); }, nothing);
}

// SMBus sends the low byte of a word first, so 0x1234 goes out as 0x34, 0x12. A device that
// expects the high byte first needs its value swapped by the caller.
int i2c_SMBUS_write_word(const char* path, uint8_t address, uint8_t reg, uint16_t value, uint8_t force)
{
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    return transact(
        path, address, force, write_word_map,
        [&](int fd) { return i2c_smbus_write_word_data(fd, reg, value); }, nothing);
}

// Sends the single byte without a register number.
int i2c_SMBUS_write_command(const char* path, uint8_t address, uint8_t value, uint8_t force)
{
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    return transact(
        path, address, force, write_command_map, [&](int fd) { return i2c_smbus_write_byte(fd, value); },
        nothing);
}

// Uses the SMBus block write, which puts a count byte ahead of the data: 4 bytes go out as the
// register, the number 4, then the data. The device must expect that count.
int i2c_SMBUS_write_buffer(const char* path, uint8_t address, uint8_t reg, const uint8_t* buffer, int length,
                           uint8_t force)
{
    if (!buffer) {
        TR_ERROR("Buffer is NULL");
        return TR_HW_NULL;
    }
    // An oversized write is refused, whereas i2c_SMBUS_read_buffer shortens an oversized read.
    if (length < 1 || length > TR_I2C_SMBUS_BLOCK_MAX) {
        TR_ERROR("Invalid buffer length: %d. Must be between 1 and %d", length, TR_I2C_SMBUS_BLOCK_MAX);
        return TR_HW_I2C_LENGTH;
    }
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    return transact(
        path, address, force, write_buffer_map,
        [&](int fd) { return i2c_smbus_write_block_data(fd, reg, static_cast<uint8_t>(length), buffer); },
        nothing);
}

int i2c_SMBUS_read_byte(const char* path, uint8_t address, uint8_t reg, uint8_t* value, uint8_t force)
{
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    if (!value) {
        TR_ERROR("Output value pointer is NULL");
        return TR_HW_NULL;
    }
    // A successful read returns the byte as a non-negative int, which leaves negative values free
    // for errors.
    return transact(
        path, address, force, read_byte_map, [&](int fd) { return i2c_smbus_read_byte_data(fd, reg); },
        [&](int read) { *value = static_cast<uint8_t>(read); });
}

// The first byte received becomes the low half of the value, as SMBus words are defined.
int i2c_SMBUS_read_word(const char* path, uint8_t address, uint8_t reg, uint16_t* value, uint8_t force)
{
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    if (!value) {
        TR_ERROR("Output value pointer is NULL");
        return TR_HW_NULL;
    }
    return transact(
        path, address, force, read_word_map, [&](int fd) { return i2c_smbus_read_word_data(fd, reg); },
        [&](int read) { *value = static_cast<uint16_t>(read); });
}

// Reads one byte without sending a register number first, so what comes back depends on the
// device's own state.
int i2c_SMBUS_read_command(const char* path, uint8_t address, uint8_t* value, uint8_t force)
{
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    if (!value) {
        TR_ERROR("Output value pointer is NULL");
        return TR_HW_NULL;
    }
    return transact(
        path, address, force, read_word_map, [&](int fd) { return i2c_smbus_read_byte(fd); },
        [&](int read) { *value = static_cast<uint8_t>(read); });
}

// length is the capacity on entry and the number of bytes read after success. An oversized request
// is already cut to the limit in length before the transfer, and stays cut if that fails.
int i2c_SMBUS_read_buffer(const char* path, uint8_t address, uint8_t reg, uint8_t* buffer, int* length,
                          uint8_t force)
{
    if (!buffer || !length) {
        TR_ERROR("Buffer or length pointer is NULL: buffer=%p, len=%p", static_cast<void*>(buffer),
                 static_cast<void*>(length));
        return TR_HW_NULL;
    }
    if (*length <= 0) {
        TR_ERROR("Invalid buffer length: %d. Must be > 0", *length);
        return TR_HW_I2C_LENGTH;
    }
    if (*length > TR_I2C_SMBUS_BLOCK_MAX) {
        TR_WARNING("The buffer length (%d) is very large, limited to %d", *length, TR_I2C_SMBUS_BLOCK_MAX);
        *length = TR_I2C_SMBUS_BLOCK_MAX;
    }
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    // A fixed copy of the request size, as length itself is overwritten with the result.
    const uint8_t wanted = static_cast<uint8_t>(*length);
    return transact(
        path, address, force, read_buffer_map,
        [&](int fd) { return i2c_smbus_read_i2c_block_data(fd, reg, wanted, buffer); },
        [&](int read) { *length = read; });
}

// A plain read with no register phase. It allows far longer transfers than the SMBus calls, and
// reports success or failure but no byte count.
int i2c_IOCTL_read_buffer(const char* path, uint8_t address, uint8_t* buffer, int length, uint8_t force)
{
    if (!buffer) {
        TR_ERROR("Buffer is NULL");
        return TR_HW_NULL;
    }
    if (length <= 0) {
        TR_ERROR("Invalid buffer length: %d. Must be > 0", length);
        return TR_HW_I2C_LENGTH;
    }
    if (length > rdwr_max_length) {
        TR_ERROR("Invalid buffer length: %d. Must be at most %d", length, rdwr_max_length);
        return TR_HW_I2C_LENGTH;
    }
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    return transact(
        path, address, force, ioctl_read_map,
        [&](int fd) { return rdwr(fd, address, I2C_M_RD, buffer, length); }, nothing);
}

// Sends the buffer as it stands, so a device that expects a register number needs it as the first
// byte of the buffer.
int i2c_IOCTL_write_buffer(const char* path, uint8_t address, const uint8_t* buffer, int length,
                           uint8_t force)
{
    if (!buffer) {
        TR_ERROR("Buffer is NULL");
        return TR_HW_NULL;
    }
    if (length <= 0) {
        TR_ERROR("Invalid buffer length: %d. Must be > 0", length);
        return TR_HW_I2C_LENGTH;
    }
    if (length > rdwr_max_length) {
        TR_ERROR("Invalid buffer length: %d. Must be at most %d", length, rdwr_max_length);
        return TR_HW_I2C_LENGTH;
    }
    if (!path) {
        TR_ERROR("Device path is NULL");
        return TR_HW_NULL;
    }
    // The kernel only reads a write message's buffer.
    uint8_t* data = const_cast<uint8_t*>(buffer);
    return transact(
        path, address, force, ioctl_write_map, [&](int fd) { return rdwr(fd, address, 0, data, length); },
        nothing);
}

} // extern "C"
