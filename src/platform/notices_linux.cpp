// The receive loop's wait on Linux: one poll() over the UDP socket and a
// libudev monitor of udevd's hidraw events.
//
// udevd sends its event for a node after its rules ran, so a board that
// arrives can be opened by plugdev at once: no race with the rule's
// permissions. A removal's event comes 20 to 200 ms after the unbind; the
// board's own node would tell sooner (POLLHUP), but hidapi keeps its
// descriptor to itself, and a node polled wakes its waiters at every input
// report the board sends. Without udevd (a container, a chroot) the monitor
// would be made all the same and simply never hear anything, so udevd's
// presence is asked first.
#include <libudev.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

struct LoopWait {
    int socket_fd;
    udev* context;         // nullptr without notices
    udev_monitor* monitor; // nullptr without notices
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
    unsigned bus = 0;
    unsigned vendor = 0;
    unsigned product = 0;
    unsigned instance = 0;
    return std::sscanf(name, "%4X:%4X:%4X.%4X", &bus, &vendor, &product, &instance) == 4 && vendor == vendor_id &&
           product == product_id;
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

// Makes the monitor, or leaves the wait without notices.
void start_notices(LoopWait* wait) {
    wait->context = udev_new();
    if (wait->context == nullptr) {
        return;
    }
    udev_monitor* monitor = nullptr;
    if (udevd_runs(wait->context)) {
        monitor = udev_monitor_new_from_netlink(wait->context, "udev");
    }
    if (monitor != nullptr && udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor) >= 0 && udev_monitor_get_fd(monitor) >= 0) {
        wait->monitor = monitor;
        return;
    }
    if (monitor != nullptr) {
        udev_monitor_unref(monitor);
    }
    udev_unref(wait->context);
    wait->context = nullptr;
}

// Takes every event waiting on the monitor (its socket does not block).
int take_notices(LoopWait* wait) {
    int wakes = 0;
    while (udev_device* device = udev_monitor_receive_device(wait->monitor)) {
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
    the_wait = {static_cast<int>(socket), nullptr, nullptr, vendor_id, product_id};
    start_notices(&the_wait);
    *notices = the_wait.monitor != nullptr ? DeviceNotices::ACTIVE : DeviceNotices::NONE;
    return &the_wait;
}

int loop_wait(LoopWait* wait, int timeout_ms) {
    pollfd watched[2] = {{wait->socket_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (wait->monitor != nullptr) {
        watched[1].fd = udev_monitor_get_fd(wait->monitor);
    }
    const int ready = poll(watched, wait->monitor != nullptr ? 2 : 1, timeout_ms);
    if (ready < 0) {
        // A stop and continue (Ctrl-Z and fg, a debugger) is no failure.
        return errno == EINTR ? 0 : -1;
    }
    int wakes = 0;
    if (watched[1].revents != 0) {
        wakes |= take_notices(wait);
    }
    if ((watched[1].revents & POLLERR) != 0) {
        // The monitor's buffer ran over (ENOBUFS): whatever it lost may
        // have been the board's, so the caller looks.
        wakes |= WAKE_ARRIVAL | WAKE_REMOVAL;
    }
    if (watched[0].revents != 0) {
        wakes |= WAKE_DATAGRAM;
    }
    return wakes;
}
