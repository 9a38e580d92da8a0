// A stand-in for libudev's monitor, preloaded with the hidapi stand-in into
// the real binary for the process tests: device notices that a test writes,
// one line each, into a FIFO.
//
//   STANDIN_UDEV_EVENTS  the FIFO of udevd's events ("udev" monitors); while
//                        it is set udevd counts as running. Each line
//                        "ACTION" or "ACTION VVVV:PPPP" (hex ids; default
//                        04D8:F468) is one event of a hidraw node of such a
//                        device: "add", "remove", or any other action.
//                        The line "overflow" is no event: the monitor's
//                        socket ran over (ENOBUFS) and lost what came, so
//                        the next poll() of its descriptor gives POLLERR,
//                        until the next udev_monitor_receive_device(),
//                        which gives nothing (as recvmsg() then fails with
//                        ENOBUFS) and leaves the monitor as before.
//                        Unset, udevd counts as not running, so the program
//                        has no notices (the same when the FIFO cannot be
//                        opened: the monitor cannot be made).
//   STANDIN_UDEV_KERNEL_EVENTS  the FIFO of the kernel's events ("kernel"
//                        monitors), lines as above; unset, such a monitor
//                        cannot be made.
//   STANDIN_UDEV_LOG     file that gets one line per event handed to the
//                        program, when it is handed: "event ACTION US" (US
//                        the CLOCK_MONOTONIC time in microseconds; "kernel-event
//                        ACTION US" for the kernel's; "sleep resume US",
//                        "sleep clock-set US" for the sleeps below).
//   STANDIN_SLEEP_EVENTS the FIFO of the system's sleeps: while it is set,
//                        the program's timer of CLOCK_REALTIME (timerfd)
//                        is this FIFO, and each line makes the timer's next
//                        read fail with ECANCELED, as the kernel's cancel at
//                        a clock jump does: "resume MS" (the system slept MS
//                        milliseconds: CLOCK_BOOTTIME runs that much further
//                        ahead of CLOCK_MONOTONIC) or "clock-set" (the
//                        clock was set; CLOCK_BOOTTIME as it was).
//
// Only the calls the program makes are here.
#include <dlfcn.h>
#include <fcntl.h>
#include <libudev.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

struct udev {
    int unused;
};
struct udev_queue {
    int unused;
};
struct udev_monitor {
    const char* fifo;     // the environment's path
    bool kernel;          // the kernel's events, not udevd's
    int fd;
    std::string pending;  // bytes read past the last whole line
    // While the monitor has run over: the FIFO, kept under another number,
    // while fd is a pipe's write end whose reader is gone (poll() gives
    // POLLERR for it); -1 otherwise.
    int overflowed_fifo_fd;
};
struct udev_device {
    std::string action;
    std::string device_path;
};

namespace {

const char* events_path() { return std::getenv("STANDIN_UDEV_EVENTS"); }
const char* kernel_events_path() { return std::getenv("STANDIN_UDEV_KERNEL_EVENTS"); }

long long monotonic_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void log_event(const std::string& kind, const std::string& action) {
    const char* path = std::getenv("STANDIN_UDEV_LOG");
    if (path == nullptr) {
        return;
    }
    static int fd = -1;
    if (fd < 0) {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    const std::string line = kind + " " + action + " " + std::to_string(monotonic_microseconds()) + "\n";
    (void)!write(fd, line.data(), line.size());
}

// "add" or "remove 1234:ABCD" as the device path of such a hidraw node.
udev_device* device_from_line(const std::string& line) {
    auto* device = new udev_device;
    const size_t space = line.find(' ');
    device->action = line.substr(0, space);
    std::string ids = space == std::string::npos ? "04D8:F468" : line.substr(space + 1);
    device->device_path = "/devices/standin/0003:" + ids + ".0001/hidraw/hidraw0";
    return device;
}

// The sleeps' FIFO, standing for the program's timer; -1 until it is made.
int sleep_fifo = -1;
long long slept_ns = 0;  // added to CLOCK_BOOTTIME

template <typename Call>
Call next_definition(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

ssize_t real_read(int fd, void* buffer, size_t size) {
    static const auto call = next_definition<ssize_t (*)(int, void*, size_t)>("read");
    return call(fd, buffer, size);
}

// The timer's read: one line of the FIFO, byte by byte, so that a line
// after it keeps the FIFO readable.
ssize_t read_sleep_line() {
    std::string line;
    char byte = 0;
    while (real_read(sleep_fifo, &byte, 1) == 1 && byte != '\n') {
        line += byte;
    }
    if (line.empty()) {
        errno = EAGAIN;
        return -1;
    }
    if (line.rfind("resume ", 0) == 0) {
        slept_ns += std::atoll(line.c_str() + 7) * 1000000LL;
        log_event("sleep", "resume");
    } else {
        log_event("sleep", "clock-set");
    }
    errno = ECANCELED;
    return -1;
}

}  // namespace

extern "C" {

int timerfd_create(int clock, int flags) {
    const char* fifo = std::getenv("STANDIN_SLEEP_EVENTS");
    if (fifo != nullptr && clock == CLOCK_REALTIME) {
        sleep_fifo = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return sleep_fifo;
    }
    static const auto call = next_definition<int (*)(int, int)>("timerfd_create");
    return call(clock, flags);
}

int timerfd_settime(int fd, int flags, const itimerspec* due, itimerspec* before) {
    if (fd >= 0 && fd == sleep_fifo) {
        return 0;
    }
    static const auto call = next_definition<int (*)(int, int, const itimerspec*, itimerspec*)>("timerfd_settime");
    return call(fd, flags, due, before);
}

ssize_t read(int fd, void* buffer, size_t size) {
    if (fd >= 0 && fd == sleep_fifo) {
        return read_sleep_line();
    }
    return real_read(fd, buffer, size);
}

int clock_gettime(clockid_t clock, timespec* now) {
    static const auto call = next_definition<int (*)(clockid_t, timespec*)>("clock_gettime");
    const int result = call(clock, now);
    if (result == 0 && clock == CLOCK_BOOTTIME && slept_ns != 0) {
        const long long ns = static_cast<long long>(now->tv_sec) * 1000000000 + now->tv_nsec + slept_ns;
        now->tv_sec = static_cast<time_t>(ns / 1000000000);
        now->tv_nsec = static_cast<long>(ns % 1000000000);
    }
    return result;
}

udev* udev_new() { return new udev{}; }

udev* udev_unref(udev* context) {
    delete context;
    return nullptr;
}

udev_queue* udev_queue_new(udev*) { return new udev_queue{}; }

udev_queue* udev_queue_unref(udev_queue* queue) {
    delete queue;
    return nullptr;
}

int udev_queue_get_udev_is_active(udev_queue*) { return events_path() != nullptr ? 1 : 0; }

udev_monitor* udev_monitor_new_from_netlink(udev*, const char* name) {
    const bool kernel = name != nullptr && std::strcmp(name, "kernel") == 0;
    const char* fifo = kernel ? kernel_events_path() : events_path();
    return fifo != nullptr ? new udev_monitor{fifo, kernel, -1, "", -1} : nullptr;
}

int udev_monitor_filter_add_match_subsystem_devtype(udev_monitor*, const char*, const char*) { return 0; }

int udev_monitor_enable_receiving(udev_monitor* monitor) {
    // Read and write, so that the FIFO never reads as closed between the
    // test's writes; not blocking, as a monitor's socket.
    monitor->fd = open(monitor->fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return monitor->fd >= 0 ? 0 : -1;
}

int udev_monitor_get_fd(udev_monitor* monitor) { return monitor->fd; }

// The monitor's descriptor, under its own number, made to give POLLERR: the
// FIFO is kept aside until the overflow is taken.
void overflow(udev_monitor* monitor) {
    int ends[2];
    if (monitor->overflowed_fifo_fd >= 0 || pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    close(ends[0]);
    monitor->overflowed_fifo_fd = fcntl(monitor->fd, F_DUPFD_CLOEXEC, 0);
    dup3(ends[1], monitor->fd, O_CLOEXEC);
    close(ends[1]);
}

udev_device* udev_monitor_receive_device(udev_monitor* monitor) {
    if (monitor->overflowed_fifo_fd >= 0) {
        // The receive that fails with ENOBUFS, and clears it.
        dup3(monitor->overflowed_fifo_fd, monitor->fd, O_CLOEXEC);
        close(monitor->overflowed_fifo_fd);
        monitor->overflowed_fifo_fd = -1;
        log_event(monitor->kernel ? "kernel-event" : "event", "overflow-taken");
        return nullptr;
    }
    for (;;) {
        const size_t end = monitor->pending.find('\n');
        if (end != std::string::npos) {
            const std::string line = monitor->pending.substr(0, end);
            monitor->pending.erase(0, end + 1);
            if (line == "overflow") {
                overflow(monitor);
                return nullptr;
            }
            udev_device* device = device_from_line(line);
            log_event(monitor->kernel ? "kernel-event" : "event", device->action);
            return device;
        }
        char bytes[256];
        const ssize_t got = read(monitor->fd, bytes, sizeof bytes);
        if (got <= 0) {
            return nullptr;
        }
        monitor->pending.append(bytes, static_cast<size_t>(got));
    }
}

udev_monitor* udev_monitor_unref(udev_monitor* monitor) {
    if (monitor != nullptr && monitor->fd >= 0) {
        close(monitor->fd);
    }
    if (monitor != nullptr && monitor->overflowed_fifo_fd >= 0) {
        close(monitor->overflowed_fifo_fd);
    }
    delete monitor;
    return nullptr;
}

const char* udev_device_get_action(udev_device* device) { return device->action.c_str(); }

const char* udev_device_get_devpath(udev_device* device) { return device->device_path.c_str(); }

udev_device* udev_device_unref(udev_device* device) {
    delete device;
    return nullptr;
}

}  // extern "C"
