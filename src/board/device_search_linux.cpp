// The search on Linux: hid_enumerate in a short-lived child process (see
// device_search.h for the fault it contains). Debian 12's hidapi reads the
// HID parent's uevent through libudev and hands the result to strlen without
// looking; a device being removed gives NULL (fixed upstream after 0.13.1;
// Debian 13 ships 0.14.0). With --reconnect the program searches exactly
// while boards come and go (at udev's add, or once a second without notices).
// A child that dies, hangs past ANSWER_TIMEOUT_MS (killed) or cannot be made
// is a search that found nothing; the next look then comes a second later,
// notices or not (board_discover_failed: a board there all along sends no
// notice). The cost is one fork a search, only while the board is away (and
// once at the start, and for --list); with the board there the loop does no
// search at all.
//
// Weighed and left: walking /sys/class/hidraw ourselves and opening by path
// would not crash either, but it would be a second reading of what hidapi
// reads (the serial from HID_UNIQ, the product string from the USB parent,
// uhid devices without one, libudev's order), which the listing, -d and the
// choice of the first board depend on, and the process tests' preloaded
// stand-in stands in for hid_enumerate, which such a walk would not call. A
// copy of a fixed hidapi inside the .deb is what Debian's rule on embedded
// code copies asks a package to avoid. The child keeps hidapi the one reader
// of the devices, and the stand-in works through it unchanged (its state is
// copied into the child, its log is a file).
#include "device_search.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The child enumerates and writes the list into a pipe: per device the tag
// byte 'd', the hid_device_info itself (its numbers; its pointers mean
// nothing in the parent), then its four strings, each as a 32-bit length
// (bytes; NO_STRING for none) and its bytes without terminator. The byte 'e'
// ends a complete list. A child that dies on the way leaves the list without
// its end, which the parent takes as a search that found nothing.

namespace {

constexpr uint32_t NO_STRING = 0xFFFFFFFF;
constexpr char DEVICE_TAG = 'd';
constexpr char END_TAG = 'e';
// hid_enumerate takes milliseconds, some 0.3 to 30 ms in an emulated
// machine; a child that has not answered in this time is not going to.
constexpr int ANSWER_TIMEOUT_MS = 5000;

void put_bytes(std::string* out, const void* data, size_t size) {
    out->append(static_cast<const char*>(data), size);
}

void put_string(std::string* out, const void* text, size_t bytes) {
    const uint32_t length = text != nullptr ? static_cast<uint32_t>(bytes) : NO_STRING;
    put_bytes(out, &length, sizeof length);
    if (text != nullptr) {
        put_bytes(out, text, bytes);
    }
}

void put_wide(std::string* out, const wchar_t* text) {
    put_string(out, text, text != nullptr ? std::wcslen(text) * sizeof(wchar_t) : 0);
}

std::string encoded(const hid_device_info* devices) {
    std::string out;
    for (const hid_device_info* device = devices; device != nullptr; device = device->next) {
        out += DEVICE_TAG;
        put_bytes(&out, device, sizeof *device);
        put_string(&out, device->path, device->path != nullptr ? std::strlen(device->path) : 0);
        put_wide(&out, device->serial_number);
        put_wide(&out, device->manufacturer_string);
        put_wide(&out, device->product_string);
    }
    out += END_TAG;
    return out;
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void run_child(int answer_fd, unsigned short vendor_id, unsigned short product_id) {
    // A crash here is expected now and then: leave no core dump for it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    hid_device_info* devices = hid_enumerate(vendor_id, product_id);
    const bool sent = write_all(answer_fd, encoded(devices));
    hid_free_enumeration(devices);
    // _exit: the parent's buffered output and exit handlers are the parent's.
    _exit(sent ? 0 : 1);
}

long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Everything the child writes until it closes the pipe; false when it took
// longer than ANSWER_TIMEOUT_MS or the pipe failed.
bool read_answer(int fd, std::string* answer) {
    const long long deadline = now_ms() + ANSWER_TIMEOUT_MS;
    char buffer[4096];
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return false;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        answer->append(buffer, static_cast<size_t>(n));
    }
}

struct Reader {
    const std::string& data;
    size_t at = 0;

    bool take(void* out, size_t size) {
        if (data.size() - at < size) {
            return false;
        }
        std::memcpy(out, data.data() + at, size);
        at += size;
        return true;
    }

    // A string of the answer, terminated: char for the path, wchar_t for the
    // others. *out stays nullptr for NO_STRING.
    template <class Char>
    bool take_string(Char** out) {
        *out = nullptr;
        uint32_t length = 0;
        if (!take(&length, sizeof length)) {
            return false;
        }
        if (length == NO_STRING) {
            return true;
        }
        if (length % sizeof(Char) != 0 || data.size() - at < length) {
            return false;
        }
        auto* text = static_cast<Char*>(std::malloc(length + sizeof(Char)));
        if (text == nullptr) {
            return false;
        }
        std::memcpy(text, data.data() + at, length);
        text[length / sizeof(Char)] = Char{};
        at += length;
        *out = text;
        return true;
    }
};

// The list in the answer, or nullptr (and nothing allocated) when the answer
// is incomplete or memory runs out.
hid_device_info* decoded(const std::string& answer) {
    Reader reader{answer};
    hid_device_info* first = nullptr;
    hid_device_info** tail = &first;
    for (;;) {
        char tag = 0;
        if (!reader.take(&tag, 1) || (tag != DEVICE_TAG && tag != END_TAG)) {
            break;
        }
        if (tag == END_TAG) {
            if (reader.at == answer.size()) {
                return first;
            }
            break;
        }
        auto* device = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        if (device == nullptr) {
            break;
        }
        *tail = device;
        const bool whole = reader.take(device, sizeof *device);
        device->path = nullptr;
        device->serial_number = nullptr;
        device->manufacturer_string = nullptr;
        device->product_string = nullptr;
        device->next = nullptr;
        if (!whole || !reader.take_string(&device->path) || !reader.take_string(&device->serial_number) ||
            !reader.take_string(&device->manufacturer_string) || !reader.take_string(&device->product_string)) {
            break;
        }
        tail = &device->next;
    }
    device_search_free(first);
    return nullptr;
}

bool last_search_failed = false;

}  // namespace

hid_device_info* device_search(unsigned short vendor_id, unsigned short product_id) {
    last_search_failed = true;
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) {
        return nullptr;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        run_child(answer[1], vendor_id, product_id);
    }
    close(answer[1]);
    std::string text;
    const bool answered = child > 0 && read_answer(answer[0], &text);
    close(answer[0]);
    if (child > 0) {
        if (!answered) {
            kill(child, SIGKILL);
        }
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // A complete list counts, whatever became of the child after it.
    if (!answered) {
        return nullptr;
    }
    hid_device_info* devices = decoded(text);
    // No list from an answer of more than the end mark: it was cut short,
    // or memory ran out.
    last_search_failed = devices == nullptr && text != std::string(1, END_TAG);
    return devices;
}

bool device_search_failed() { return last_search_failed; }

void device_search_free(hid_device_info* devices) {
    while (devices != nullptr) {
        hid_device_info* next = devices->next;
        std::free(devices->path);
        std::free(devices->serial_number);
        std::free(devices->manufacturer_string);
        std::free(devices->product_string);
        std::free(devices);
        devices = next;
    }
}
