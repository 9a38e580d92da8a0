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
#include <libudev.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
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
// receiving; nullptr when it cannot be made.
udev_monitor* hidraw_monitor(udev* context, const char* source) {
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, source);
    if (monitor != nullptr && udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor) >= 0 && udev_monitor_get_fd(monitor) >= 0) {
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

}  // namespace

LoopWait* loop_wait_start(SocketHandle socket, unsigned short vendor_id, unsigned short product_id,
                          DeviceNotices* notices) {
    // Made once a run and kept until the process ends.
    static LoopWait the_wait;
    the_wait = {static_cast<int>(socket), nullptr, nullptr, nullptr, vendor_id, product_id};
    start_notices(&the_wait);
    *notices = the_wait.monitor != nullptr ? DeviceNotices::ACTIVE : DeviceNotices::NONE;
    return &the_wait;
}

int loop_wait(LoopWait* wait, int timeout_ms) {
    pollfd watched[3] = {{wait->socket_fd, POLLIN, 0}};
    udev_monitor* watched_monitor[3] = {nullptr};
    nfds_t count = 1;
    for (udev_monitor* monitor : {wait->monitor, wait->kernel_monitor}) {
        if (monitor != nullptr) {
            watched_monitor[count] = monitor;
            watched[count++] = {udev_monitor_get_fd(monitor), POLLIN, 0};
        }
    }
    if (poll(watched, count, timeout_ms) < 0) {
        // A stop and continue (Ctrl-Z and fg, a debugger) is no failure.
        return errno == EINTR ? 0 : -1;
    }
    int wakes = 0;
    for (nfds_t at = 1; at < count; ++at) {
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
