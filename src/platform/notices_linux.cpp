// The receive loop's wait on Linux: one poll() over the UDP socket and two
// libudev monitors of hidraw events, udevd's and the kernel's.
//
// udevd sends its event for a node after its rules ran, so a board that
// arrives can be opened by plugdev at once: no race with the rule's
// permissions. The kernel's event comes before udevd has run its rules,
// and it also reaches a process in a network namespace of its own (a
// service with PrivateNetwork=yes), which udevd's never do: an arrival
// there is looked for at once, and a node that still refuses the user is
// looked at again a second later, as any board passed over is. A removal
// is noticed at whichever event comes first; the board's own node would
// tell too (POLLHUP), but hidapi keeps its descriptor to itself, and a node
// polled wakes its waiters at every input report the board sends. Without
// udevd (a container, a chroot) udevd's monitor would be made all the same
// and simply never hear anything, so udevd's presence is asked first, and
// then there are no notices at all: node permissions there are nobody's
// business but the kernel's, and asking once a second is what such a place
// had before.
//
// libudev's subsystem filter is a socket filter in the kernel for udevd's
// events only: those of the kernel it passes whole (they lack udevd's
// header) and filters after the receive, so the kernel's monitor would wake
// the process at every uevent of any device. A socket filter of our own
// takes its place there (attach_hidraw_uevent_filter).
//
// A resume from sleep is noticed without waking while idle: a timer of
// CLOCK_REALTIME armed a year ahead with TFD_TIMER_CANCEL_ON_SET, which the
// kernel cancels whenever that clock jumps, as at every resume (the read
// then fails with ECANCELED). A resume is told from a clock set by
// CLOCK_BOOTTIME, which counts the time asleep, having run ahead of
// CLOCK_MONOTONIC, which does not.
#include <libudev.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "platform.h"

struct LoopWait {
    int socket_fd;
    udev* context;                 // nullptr without notices
    udev_monitor* monitor;         // udevd's events; nullptr without notices
    udev_monitor* kernel_monitor;  // the kernel's; nullptr without notices, or when it cannot be made
    unsigned short vendor_id;
    unsigned short product_id;
    int resume_timer;           // the timer that a clock jump cancels; -1 unless resumes are watched
    long long asleep_ns;        // CLOCK_BOOTTIME less CLOCK_MONOTONIC when it was armed
};

namespace {

// Whether an event's device path is that of a hidraw node of a HID device
// with these ids: ".../0003:04D8:F468.0001/hidraw/hidraw0".
bool device_path_has_ids(const char* device_path, unsigned short vendor_id, unsigned short product_id) {
    if (device_path == nullptr) {
        return false;
    }
    const char* hidraw = std::strstr(device_path, "/hidraw/");
    if (hidraw == nullptr) {
        return false;
    }
    const char* name = hidraw;
    while (name > device_path && name[-1] != '/') {
        --name;
    }
    // "BBBB:VVVV:PPPP.NNNN", the ids four hexadecimal digits each. Parsed
    // without sscanf, whose glibc 2.38 form would raise the package's libc6
    // above Debian 12's.
    const char* const end = name + std::strcspn(name, "/");
    unsigned ids[3] = {};
    const char* at = name;
    for (int field = 0; field < 3; ++field) {
        const std::from_chars_result read = std::from_chars(at, end, ids[field], 16);
        const char separator = field < 2 ? ':' : '.';
        if (read.ec != std::errc() || read.ptr - at != 4 || read.ptr == end || *read.ptr != separator) {
            return false;
        }
        at = read.ptr + 1;
    }
    return ids[1] == vendor_id && ids[2] == product_id;
}

bool udevd_runs(udev* context) {
    udev_queue* queue = udev_queue_new(context);
    if (queue == nullptr) {
        return false;
    }
    const bool active = udev_queue_get_udev_is_active(queue) != 0;
    udev_queue_unref(queue);
    return active;
}

// A monitor of hidraw events from @p source ("udev" or "kernel"),
// receiving; nullptr when it cannot be made. The kernel's gets our filter
// after libudev's own (enable_receiving attaches that one), in its place;
// where it cannot be attached the monitor serves all the same, woken by
// every uevent.
udev_monitor* hidraw_monitor(udev* context, const char* source) {
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
    if (monitor != nullptr && udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor) >= 0 && udev_monitor_get_fd(monitor) >= 0) {
        if (std::strcmp(source, "kernel") == 0) {
            attach_hidraw_uevent_filter(udev_monitor_get_fd(monitor));
        }
        return monitor;
    }
    if (monitor != nullptr) {
        udev_monitor_unref(monitor);
    }
    return nullptr;
}

// Makes the monitors, or leaves the wait without notices.
void start_notices(LoopWait* wait) {
    wait->context = udev_new();
    if (wait->context == nullptr) {
        return;
    }
    if (udevd_runs(wait->context)) {
        wait->monitor = hidraw_monitor(wait->context, "udev");
    }
    if (wait->monitor == nullptr) {
        udev_unref(wait->context);
        wait->context = nullptr;
        return;
    }
    wait->kernel_monitor = hidraw_monitor(wait->context, "kernel");
}

// Takes every event waiting on @p monitor (its socket does not block).
int take_notices(const LoopWait* wait, udev_monitor* monitor) {
    int wakes = 0;
    while (udev_device* device = udev_monitor_receive_device(monitor)) {
        if (device_path_has_ids(udev_device_get_devpath(device), wait->vendor_id, wait->product_id)) {
            const char* action = udev_device_get_action(device);
            if (action != nullptr && std::strcmp(action, "add") == 0) {
                wakes |= WAKE_ARRIVAL;
            } else if (action != nullptr && std::strcmp(action, "remove") == 0) {
                wakes |= WAKE_REMOVAL;
            }
        }
        udev_device_unref(device);
    }
    return wakes;
}

long long clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The time the system has slept since it started.
long long asleep_ns() { return clock_ns(CLOCK_BOOTTIME) - clock_ns(CLOCK_MONOTONIC); }

// Sleep shorter than this is no resume: the two clocks are read one after
// the other, and a sleep of the system takes seconds.
constexpr long long SLEPT_AT_LEAST_NS = 100 * 1000000LL;

// Arms the resume timer a year ahead; false when it cannot be.
bool arm_resume_timer(LoopWait* wait) {
    constexpr time_t YEAR_S = 365 * 24 * 3600;
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(clock_ns(CLOCK_REALTIME) / 1000000000) + YEAR_S;
    wait->asleep_ns = asleep_ns();
    return timerfd_settime(wait->resume_timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr) == 0;
}

// The resume timer was cancelled (a clock jump) or, a year on, ran out:
// WAKE_RESUMED when the system slept since it was armed; armed again.
int take_clock_jump(LoopWait* wait) {
    uint64_t expirations = 0;
    if (read(wait->resume_timer, &expirations, sizeof expirations) < 0 && errno != ECANCELED) {
        return 0;  // EAGAIN: nothing after all
    }
    const long long slept_ns = asleep_ns() - wait->asleep_ns;
    if (!arm_resume_timer(wait)) {
        // No more resumes can be told; the loop goes on as without.
        close(wait->resume_timer);
        wait->resume_timer = -1;
    }
    return slept_ns >= SLEPT_AT_LEAST_NS ? WAKE_RESUMED : 0;
}

}  // namespace

bool attach_hidraw_uevent_filter(int socket_fd) {
    // The kernel's uevent begins "ACTION@DEVPATH", and a hidraw node's
    // device path holds ".../hidraw/hidrawN". A load of the word at every
    // fourth byte meets one of "/hid", "hidr", "idra", "draw" wherever
    // "/hidraw" starts: the program passes a message where it does
    // (libudev's subsystem filter then drops any other that does) and drops
    // the rest. Classic BPF has no loops, so the loads are written out, with
    // an accept after every block of them that the compares' short jumps
    // (at most 255 on) reach. A load past the message's end drops it. The
    // kernel charges the program, as the eBPF it becomes (a load is some 13
    // instructions of 8 bytes), against net.core.optmem_max, 20480 bytes on
    // Debian 12's kernel: so the first HIDRAW_SCAN_BYTES bytes only, more
    // than a device path of a board behind five hubs takes.
    constexpr unsigned HIDRAW_SCAN_BYTES = 384;
    constexpr unsigned BLOCK = 48;  // loads a block: 5 instructions each, its jumps reach 5 * BLOCK on
    // As a load reads them (network order).
    constexpr uint32_t WORDS[4] = {0x2F686964, 0x68696472, 0x69647261, 0x64726177};
    constexpr uint32_t PASS = 0xFFFFFFFF;  // the whole message
    constexpr unsigned LOADS = HIDRAW_SCAN_BYTES / 4;
    static sock_filter program[5 * LOADS + LOADS / BLOCK + 2];
    unsigned length = 0;
    for (unsigned block_start = 0; block_start < LOADS; block_start += BLOCK) {
        const unsigned loads = std::min(BLOCK, LOADS - block_start);
        for (unsigned i = 0; i < loads; ++i) {
            program[length++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4 * (block_start + i));
            for (unsigned j = 0; j < 4; ++j) {
                const bool last = i + 1 == loads && j == 3;
                program[length++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, WORDS[j],
                                             static_cast<uint8_t>(5 * (loads - i) - 2 - j),
                                             static_cast<uint8_t>(last ? 1 : 0));
            }
        }
        program[length++] = BPF_STMT(BPF_RET | BPF_K, PASS);
    }
    program[length++] = BPF_STMT(BPF_RET | BPF_K, 0);
    const sock_fprog filter = {static_cast<unsigned short>(length), program};
    return setsockopt(socket_fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

LoopWait* loop_wait_start(SocketHandle socket, unsigned short vendor_id, unsigned short product_id,
                          DeviceNotices* notices) {
    // Made once a run and kept until the process ends.
    static LoopWait the_wait;
    the_wait = {static_cast<int>(socket), nullptr, nullptr, nullptr, vendor_id, product_id, -1, 0};
    start_notices(&the_wait);
    *notices = the_wait.monitor != nullptr ? DeviceNotices::ACTIVE : DeviceNotices::NONE;
    return &the_wait;
}

bool loop_wait_watch_resume(LoopWait* wait) {
    if (wait->resume_timer >= 0) {
        return true;
    }
    wait->resume_timer = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (wait->resume_timer >= 0 && arm_resume_timer(wait)) {
        return true;
    }
    if (wait->resume_timer >= 0) {
        close(wait->resume_timer);
        wait->resume_timer = -1;
    }
    return false;
}

int loop_wait(LoopWait* wait, int timeout_ms) {
    // The socket, the monitors, then the resume timer.
    pollfd watched[4] = {{wait->socket_fd, POLLIN, 0}};
    udev_monitor* watched_monitor[4] = {nullptr};
    nfds_t count = 1;
    for (udev_monitor* monitor : {wait->monitor, wait->kernel_monitor}) {
        if (monitor != nullptr) {
            watched_monitor[count] = monitor;
            watched[count++] = {udev_monitor_get_fd(monitor), POLLIN, 0};
        }
    }
    const nfds_t monitors_end = count;
    if (wait->resume_timer >= 0) {
        watched[count++] = {wait->resume_timer, POLLIN, 0};
    }
    if (poll(watched, count, timeout_ms) < 0) {
        // A stop and continue (Ctrl-Z and fg, a debugger) is no failure.
        return errno == EINTR ? 0 : -1;
    }
    int wakes = 0;
    if (monitors_end < count && watched[monitors_end].revents != 0) {
        wakes |= take_clock_jump(wait);
    }
    for (nfds_t at = 1; at < monitors_end; ++at) {
        if (watched[at].revents != 0) {
            wakes |= take_notices(wait, watched_monitor[at]);
        }
        if ((watched[at].revents & POLLERR) != 0) {
            // A monitor's buffer ran over (ENOBUFS): whatever it lost may
            // have been the board's, so the caller looks.
            wakes |= WAKE_ARRIVAL | WAKE_REMOVAL;
        }
    }
    if (watched[0].revents != 0) {
        wakes |= WAKE_DATAGRAM;
    }
    return wakes;
}
