#include "hidapi_standin.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <hidapi.h>

// Built for Windows too (pellwick_standin.exe): there a file has no
// close-on-exec flag, and the log must be opened as bytes, not as text.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

struct hid_device_ {
    std::string path;
    std::wstring error = L"Success";  // for hid_error(device)
    // Set once the stand-in saw its board away: as with a real board, a
    // handle from before a replug never works again.
    bool dead = false;
    // Whether a replugged-if file existed when it was opened: a handle opened
    // before the replug is dead once the file is there.
    bool opened_replugged = false;
    // Input reports it still gives before anything else, also once dead.
    int pending_inputs = 0;
};

namespace {

struct Standin {
    bool configured = false;
    // Linked into a test, every write is kept for standin_writes(); preloaded,
    // the log is the record, and memory stays flat however long the run.
    bool keep_writes = false;
    std::vector<StandinDevice> devices;
    bool fail_init = false;
    bool fail_open = false;
    std::vector<std::string> fail_open_paths;
    std::vector<std::string> fail_io_paths;
    int fail_write_at = 0;
    int fail_writes_from = 0;
    bool fail_reads = false;
    bool crash_enumeration = false;
    std::string crash_enumeration_if;  // while this file exists, the enumeration crashes
    int crash_enumeration_at = 0;  // this hid_enumerate (from 1) crashes; 0: none
    int hang_enumeration_at = 0;   // this one never returns; 0: none
    int slow_enumeration_ms = 0;   // every hid_enumerate takes this much longer
    int slow_write_ms = 0;         // every hid_write that succeeds takes this long
    // While its file exists, a board (the one at path, or every board when
    // path is empty) is pulled out, or its node refuses this user.
    struct Condition {
        std::string file;
        std::string path;
    };
    std::vector<Condition> unplugged_if;
    std::vector<Condition> denied_if;
    std::vector<Condition> replugged_if;
    int pending_inputs = 0;  // input reports every handle has pending when opened
    std::vector<std::vector<unsigned char>> inputs;
    std::string log_path;
    std::string read_log_path;
    std::string enumerate_log_path;
    int report_fd = -1;

    bool started = false;
    int writes_seen = 0;
    std::vector<StandinWrite> writes;
    int last_read_timeout = 0;
    int open_handles = 0;
    int live_enumerations = 0;
    int init_calls = 0;
    int exit_calls = 0;
    std::wstring error = L"Success";  // for hid_error(NULL)
};

Standin& standin() {
    static Standin* state = new Standin;  // outlives every static destructor
    return *state;
}

// The hid_enumerate calls so far. On Linux the program enumerates in child
// processes of its own, each of which gets a copy of the stand-in's memory;
// this count lives in a page that fork leaves shared, so that every search
// of the run counts. Made the first time hidapi is called, which is in the
// program's own process.
int* enumeration_count() {
#ifdef _WIN32
    static int count = 0;
    return &count;
#else
    static int* count = [] {
        void* page = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return page != MAP_FAILED ? static_cast<int*>(page) : new int(0);
    }();
    return count;
#endif
}

// usleep need not take a second or more.
void sleep_ms(int milliseconds) {
    for (; milliseconds > 0; milliseconds -= 100) {
        usleep(static_cast<useconds_t>(milliseconds < 100 ? milliseconds : 100) * 1000);
    }
}

// What hidapi's Windows backend reports for a read or a write through a
// handle opened without access, with the line end of the system's message.
const std::wstring kNoAccessError = L"ReadFile: (0x00000005) Access is denied.\r\n";

std::wstring widen(const std::string& text) {
    std::wstring wide;
    for (unsigned char c : text) {
        wide += static_cast<wchar_t>(c);
    }
    return wide;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// The variable's text, false when it is not set. Windows keeps the
// environment as wide text (the narrow copy goes through the code page): each
// character up to U+00FF is taken as that byte, as a serial number is given
// on Linux.
bool environment_text(const char* name, std::string* text) {
#ifdef _WIN32
    const std::wstring wide_name(name, name + std::strlen(name));
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr) {
        return false;
    }
    text->clear();
    for (; *value != L'\0'; ++value) {
        *text += static_cast<char>(*value <= 0xFF ? *value : L'?');
    }
#else
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return false;
    }
    *text = value;
#endif
    return true;
}

// "FILE" or "FILE@PATH".
Standin::Condition condition(const std::string& text) {
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, at), text.substr(at + 1)};
}

void configure_from_environment(Standin& s) {
    s.configured = true;
    if (std::string devices; environment_text("STANDIN_HID_DEVICES", &devices) && !devices.empty()) {
        for (const std::string& entry : split(devices, ';')) {
            const std::vector<std::string> fields = split(entry, '|');
            if (fields.size() < 3) {
                continue;
            }
            StandinDevice device;
            device.serial = widen(fields[0]);
            device.product = widen(fields[1]);
            device.path = fields[2];
            if (fields.size() > 3) {
                const std::vector<std::string> ids = split(fields[3], ':');
                device.vendor_id = static_cast<unsigned short>(std::strtoul(ids[0].c_str(), nullptr, 16));
                device.product_id =
                    static_cast<unsigned short>(std::strtoul(ids.size() > 1 ? ids[1].c_str() : "0", nullptr, 16));
            }
            s.devices.push_back(device);
        }
    }
    if (std::string fail; environment_text("STANDIN_HID_FAIL", &fail)) {
        for (const std::string& item : split(fail, ',')) {
            if (item == "init") {
                s.fail_init = true;
            } else if (item == "open") {
                s.fail_open = true;
            } else if (item.rfind("open:", 0) == 0) {
                s.fail_open_paths.push_back(item.substr(5));
            } else if (item.rfind("io:", 0) == 0) {
                s.fail_io_paths.push_back(item.substr(3));
            } else if (item.rfind("write:", 0) == 0) {
                s.fail_write_at = std::atoi(item.c_str() + 6);
            } else if (item.rfind("unplug:", 0) == 0) {
                s.fail_writes_from = std::atoi(item.c_str() + 7);
            } else if (item.rfind("unplugged-if:", 0) == 0) {
                s.unplugged_if.push_back(condition(item.substr(13)));
            } else if (item.rfind("denied-if:", 0) == 0) {
                s.denied_if.push_back(condition(item.substr(10)));
            } else if (item.rfind("replugged-if:", 0) == 0) {
                s.replugged_if.push_back(condition(item.substr(13)));
            } else if (item.rfind("pending-inputs:", 0) == 0) {
                s.pending_inputs = std::atoi(item.c_str() + 15);
            } else if (item.rfind("enumerate-crash-if:", 0) == 0) {
                s.crash_enumeration_if = item.substr(19);
            } else if (item.rfind("enumerate-crash:", 0) == 0) {
                s.crash_enumeration_at = std::atoi(item.c_str() + 16);
            } else if (item.rfind("enumerate-hang:", 0) == 0) {
                s.hang_enumeration_at = std::atoi(item.c_str() + 15);
            } else if (item.rfind("enumerate-slow:", 0) == 0) {
                s.slow_enumeration_ms = std::atoi(item.c_str() + 15);
            } else if (item.rfind("write-slow:", 0) == 0) {
                s.slow_write_ms = std::atoi(item.c_str() + 11);
            }
        }
    }
    if (std::string log; environment_text("STANDIN_HID_LOG", &log)) {
        s.log_path = log;
    }
    if (std::string log; environment_text("STANDIN_HID_READ_LOG", &log)) {
        s.read_log_path = log;
    }
    if (std::string log; environment_text("STANDIN_HID_ENUMERATE_LOG", &log)) {
        s.enumerate_log_path = log;
    }
    enumeration_count();
    if (std::string fd; environment_text("STANDIN_HID_REPORT_FD", &fd) && !fd.empty()) {
        s.report_fd = std::atoi(fd.c_str());
    }
}

Standin& configured() {
    Standin& s = standin();
    if (!s.configured) {
        configure_from_environment(s);
    }
    return s;
}

// One write(2) per line on a descriptor opened once with O_APPEND, so the
// file is complete up to the moment the process ends, however it ends.
void append_line(int* fd, const std::string& path, const std::string& line) {
    if (path.empty()) {
        return;
    }
    if (*fd < 0) {
        *fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_BINARY, 0644);
        if (*fd < 0) {
            return;
        }
    }
    const std::string text = line + "\n";
    (void)!write(*fd, text.data(), text.size());
}

void log_event(const Standin& s, const std::string& line) {
    static int fd = -1;
    append_line(&fd, s.log_path, line);
}

void log_read(const Standin& s, const std::string& line) {
    static int fd = -1;
    append_line(&fd, s.read_log_path, line);
}

void log_enumeration(const Standin& s, const std::string& line) {
    static int fd = -1;
    append_line(&fd, s.enumerate_log_path, line);
}

bool listed(const std::vector<std::string>& paths, const std::string& path) {
    for (const std::string& listed_path : paths) {
        if (listed_path == path) {
            return true;
        }
    }
    return false;
}

bool holds(const std::vector<Standin::Condition>& conditions, const std::string& path) {
    for (const Standin::Condition& c : conditions) {
        if ((c.path.empty() || c.path == path) && access(c.file.c_str(), F_OK) == 0) {
            return true;
        }
    }
    return false;
}

bool unplugged(const Standin& s, const std::string& path) { return holds(s.unplugged_if, path); }

// A handle whose board was seen away stays dead after the board is back.
bool dead(const Standin& s, hid_device* device) {
    if (unplugged(s, device->path) || (!device->opened_replugged && holds(s.replugged_if, device->path))) {
        device->dead = true;
    }
    return device->dead;
}

// As Debian 12's hidapi dies when a device goes away during its enumeration:
// SIGSEGV, with no handler in the way (a sanitizer's included). Or the
// enumeration of this number never returns, or takes longer.
void fail_enumeration_if_asked(const Standin& s, int number) {
    if (s.crash_enumeration || number == s.crash_enumeration_at ||
        (!s.crash_enumeration_if.empty() && access(s.crash_enumeration_if.c_str(), F_OK) == 0)) {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    while (number == s.hang_enumeration_at) {
        sleep_ms(1000);
    }
    sleep_ms(s.slow_enumeration_ms);
}

wchar_t* copy_wide(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

void standin_reset() {
    standin() = Standin{};
    standin().configured = true;
    standin().keep_writes = true;
}
void standin_add_device(const StandinDevice& device) { standin().devices.push_back(device); }
void standin_fail_init(bool fail) { standin().fail_init = fail; }
void standin_fail_open(bool fail) { standin().fail_open = fail; }
void standin_fail_open_path(const std::string& path) { standin().fail_open_paths.push_back(path); }
void standin_fail_io_path(const std::string& path) { standin().fail_io_paths.push_back(path); }
void standin_fail_write_at(int n) { standin().fail_write_at = n; }
void standin_fail_writes_from(int n) { standin().fail_writes_from = n; }
void standin_queue_input(const std::vector<unsigned char>& report) { standin().inputs.push_back(report); }
void standin_fail_reads(bool fail) { standin().fail_reads = fail; }
void standin_crash_enumeration(bool crash) { standin().crash_enumeration = crash; }
const std::vector<StandinWrite>& standin_writes() { return standin().writes; }
int standin_last_read_timeout() { return standin().last_read_timeout; }
int standin_open_handles() { return standin().open_handles; }
int standin_live_enumerations() { return standin().live_enumerations; }
int standin_init_calls() { return standin().init_calls; }
int standin_exit_calls() { return standin().exit_calls; }

extern "C" {

int hid_init(void) {
    Standin& s = configured();
    ++s.init_calls;
    log_event(s, "init");
    if (s.fail_init) {
        s.error = L"stand-in: hid_init failed";
        return -1;
    }
    s.started = true;
    s.error = L"Success";
    return 0;
}

int hid_exit(void) {
    Standin& s = configured();
    ++s.exit_calls;
    s.started = false;
    log_event(s, "exit");
    return 0;
}

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    Standin& s = configured();
    // Like hidapi, enumeration starts the library when it was not started;
    // when it cannot start, nothing is found.
    if (!s.started && hid_init() != 0) {
        return nullptr;
    }
    const int number = __atomic_add_fetch(enumeration_count(), 1, __ATOMIC_SEQ_CST);
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock the tests read.
    const long long microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
    log_enumeration(s, "enumerate " + std::to_string(number) + " " + std::to_string(getpid()) + " " +
                           std::to_string(microseconds));
    fail_enumeration_if_asked(s, number);
    hid_device_info* first = nullptr;
    hid_device_info** tail = &first;
    for (const StandinDevice& device : s.devices) {
        if ((vendor_id != 0 && device.vendor_id != vendor_id) ||
            (product_id != 0 && device.product_id != product_id) || unplugged(s, device.path)) {
            continue;
        }
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(device.path.c_str());
        info->vendor_id = device.vendor_id;
        info->product_id = device.product_id;
        info->serial_number = device.has_serial ? copy_wide(device.serial) : nullptr;
        info->product_string = device.has_product ? copy_wide(device.product) : nullptr;
        *tail = info;
        tail = &info->next;
    }
    if (first != nullptr) {
        ++s.live_enumerations;
    }
    return first;
}

void hid_free_enumeration(hid_device_info* devices) {
    Standin& s = configured();
    if (devices != nullptr) {
        --s.live_enumerations;
    }
    while (devices != nullptr) {
        hid_device_info* next = devices->next;
        std::free(devices->path);
        std::free(devices->serial_number);
        std::free(devices->product_string);
        std::free(devices);
        devices = next;
    }
}

hid_device* hid_open_path(const char* path) {
    Standin& s = configured();
    // Worded as hidapi's hidraw backend words it.
    const std::wstring failed = L"Failed to open a device with path '" + widen(path) + L"': ";
    if (s.fail_open || listed(s.fail_open_paths, path) || holds(s.denied_if, path)) {
        log_event(s, std::string("open-failed ") + path);
        s.error = failed + L"Permission denied";
        return nullptr;
    }
    for (const StandinDevice& device : s.devices) {
        if (device.path == path && !unplugged(s, path)) {
            ++s.open_handles;
            log_event(s, std::string("open ") + path);
            s.error = L"Success";
            auto* device = new hid_device_{path};
            device->opened_replugged = holds(s.replugged_if, path);
            device->pending_inputs = s.pending_inputs;
            return device;
        }
    }
    s.error = failed + L"No such file or directory";
    return nullptr;
}

const wchar_t* hid_error(hid_device* device) {
    return device == nullptr ? configured().error.c_str() : device->error.c_str();
}

void hid_close(hid_device* device) {
    Standin& s = configured();
    --s.open_handles;
    log_event(s, "close " + device->path);
    delete device;
}

int hid_write(hid_device* device, const unsigned char* data, size_t length) {
    Standin& s = configured();
    ++s.writes_seen;
    if (listed(s.fail_io_paths, device->path)) {
        device->error = kNoAccessError;
        log_event(s, "write-failed " + device->path);
        return -1;
    }
    if (s.writes_seen == s.fail_write_at || (s.fail_writes_from > 0 && s.writes_seen >= s.fail_writes_from) ||
        dead(s, device)) {
        log_event(s, "write-failed " + device->path);
        return -1;
    }
    // A board takes one report an interval of its endpoint, and hidapi's
    // write returns once it is taken.
    sleep_ms(s.slow_write_ms);
    if (s.keep_writes) {
        s.writes.push_back({device->path, std::vector<unsigned char>(data, data + length)});
    }
    int result = static_cast<int>(length);
    if (s.report_fd >= 0) {
        // One write per report, as a real board's hidraw write is.
        result = static_cast<int>(write(s.report_fd, data, length));
    }
    if (!s.log_path.empty()) {
        std::string line = "write " + device->path;
        static const char hex_digits[] = "0123456789abcdef";
        for (size_t i = 0; i < length; ++i) {
            line += ' ';
            line += hex_digits[data[i] >> 4];
            line += hex_digits[data[i] & 0x0F];
        }
        log_event(s, line);
    }
    return result;
}

int hid_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    Standin& s = configured();
    s.last_read_timeout = milliseconds;
    log_read(s, "read " + device->path + " " + std::to_string(milliseconds));
    if (listed(s.fail_io_paths, device->path)) {
        device->error = kNoAccessError;
        log_event(s, "read-failed " + device->path);
        return -1;
    }
    if (device->pending_inputs > 0) {
        --device->pending_inputs;
        std::memset(data, 0, length);
        return static_cast<int>(length);
    }
    if (s.fail_reads || dead(s, device)) {
        log_event(s, "read-failed " + device->path);
        return -1;
    }
    if (s.inputs.empty()) {
        // Preloaded into the program, a read with nothing to give waits out
        // its time-out as hidraw's does, so that a wait where there must be
        // none shows. Linked into a test, it answers at once.
        if (!s.keep_writes && milliseconds > 0) {
            usleep(static_cast<useconds_t>(milliseconds) * 1000);
        }
        return 0;
    }
    const std::vector<unsigned char> report = s.inputs.front();
    s.inputs.erase(s.inputs.begin());
    const size_t n = report.size() < length ? report.size() : length;
    std::memcpy(data, report.data(), n);
    return static_cast<int>(n);
}

}  // extern "C"
