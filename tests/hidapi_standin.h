// A stand-in for hidapi, for tests: a configurable list of devices, every
// output report recorded, and failures on request.
//
// Linked into a test, it is driven through the calls below. Preloaded into
// the real binary (LD_PRELOAD), it reads its set-up from the environment the
// first time hidapi is called:
//
//   STANDIN_HID_DEVICES  devices separated by ';', each "serial|product|path"
//                        or "serial|product|path|vvvv:pppp" (hex ids; default
//                        04d8:f468)
//   STANDIN_HID_FAIL     comma-separated: "init", "open" (every open),
//                        "open:PATH" (the opens of that path only, as for a
//                        node closed to the user), "io:PATH" (that path
//                        opens, but every read and write through it fails,
//                        as with a handle opened without access; hid_error
//                        on it then gives a reason ending in CR LF, as a
//                        Windows message does), "write:N" (the Nth
//                        write, counted from 1, fails), "unplug:N" (the Nth
//                        write and every one after it fail, as when the board
//                        is pulled out), "unplugged-if:FILE" (while FILE
//                        exists every board is pulled out: it is not
//                        enumerated, it does not open, every read and write
//                        fails, as hidraw's do; a handle opened before stays
//                        failing once the stand-in saw the board away, also
//                        after FILE is gone and the board is back),
//                        "unplugged-if:FILE@PATH" (the same for the board at
//                        PATH only), "denied-if:FILE" or "denied-if:FILE@PATH"
//                        (while FILE exists the board is listed but its
//                        opens fail with Permission denied, as a replugged
//                        node's do until udev has applied its rule),
//                        "replugged-if:FILE@PATH" (once FILE exists the
//                        board was replugged: a handle opened before is
//                        dead, the board itself opens), "pending-inputs:N"
//                        (every handle gives N input reports to its first
//                        reads, also once its board is away, as Windows'
//                        reads finished before a pull do),
//                        "enumerate-crash-if:FILE" (while FILE exists
//                        hid_enumerate dies with SIGSEGV, as Debian 12's
//                        hidapi does when a device goes away during its
//                        enumeration), "enumerate-crash:N" (the Nth
//                        hid_enumerate, counted from 1, dies so),
//                        "enumerate-hang:N" (the Nth never returns: it
//                        sleeps until it is killed), "enumerate-slow:MS"
//                        (every hid_enumerate takes MS milliseconds longer),
//                        "write-slow:MS" (every hid_write that succeeds
//                        takes MS milliseconds, as a board that takes one
//                        report every MS milliseconds).
//                        On Linux the program enumerates in child processes
//                        of its own (device_search_linux.cpp); the count is
//                        kept in memory that they share with the process
//                        the stand-in started in, so that N counts every
//                        search of the run
//   STANDIN_HID_LOG      file that gets one line per event, written as it
//                        happens: "init", "exit", "open PATH", "close PATH",
//                        "write PATH 00 10 00 00 00 10 00 00 00",
//                        "open-failed PATH", "write-failed PATH",
//                        "read-failed PATH" (reads that succeed or time out
//                        are not logged)
//   STANDIN_HID_ENUMERATE_LOG  file that gets one line per hid_enumerate,
//                        when it is called: "enumerate N PID US" (N its number
//                        in the count above, PID the process that called it,
//                        US the steady clock's time in microseconds: on Linux
//                        CLOCK_MONOTONIC)
//   Preloaded on Linux, it stands in for libudev's monitor too: see
//   tests/udev_standin.cpp (STANDIN_UDEV_EVENTS, STANDIN_UDEV_LOG).
//   STANDIN_HID_READ_LOG file that gets one line per hid_read_timeout, when it
//                        is called: "read PATH TIMEOUT_MS". Preloaded, a read
//                        with no report to give waits out a positive time-out.
//   hid_error(NULL) tells why the last hid_init or hid_open_path failed, in
//   hidapi's hidraw words ("Failed to open a device with path 'PATH':
//   Permission denied"); "Success" after one that succeeded.
//   STANDIN_HID_REPORT_FD  an inherited descriptor that gets the bytes of every
//                        report written, in one write each (for a harness that
//                        times them); hid_write returns that write's result
#pragma once

#include <string>
#include <vector>

struct StandinDevice {
    std::wstring serial;
    std::wstring product;
    std::string path;
    unsigned short vendor_id = 0x04D8;
    unsigned short product_id = 0xF468;
    bool has_serial = true;   ///< false: hidapi gives no serial number
    bool has_product = true;  ///< false: hidapi gives no product string
};

struct StandinWrite {
    std::string path;
    std::vector<unsigned char> bytes;
};

/** Forget everything: no devices, no failures, no records, not started. */
void standin_reset();
void standin_add_device(const StandinDevice& device);
void standin_fail_init(bool fail);
void standin_fail_open(bool fail);
/** Every open of @p path fails (Permission denied); the others go on. */
void standin_fail_open_path(const std::string& path);
/** @p path opens, but every read and write through it fails, as with a
    handle opened without access. */
void standin_fail_io_path(const std::string& path);
/** The write numbered @p n (from 1) fails; 0: none. */
void standin_fail_write_at(int n);
/** The write numbered @p n (from 1) and every later one fail; 0: none. */
void standin_fail_writes_from(int n);
/** The next hid_read_timeout returns this report; without one it times out
    (returns 0). */
void standin_queue_input(const std::vector<unsigned char>& report);
void standin_fail_reads(bool fail);
/** hid_enumerate dies with SIGSEGV (no handler in the way), as Debian 12's
    hidapi does when a device goes away during its enumeration. */
void standin_crash_enumeration(bool crash);

const std::vector<StandinWrite>& standin_writes();
/** Time-out last handed to hid_read_timeout. */
int standin_last_read_timeout();
int standin_open_handles();
int standin_live_enumerations();
int standin_init_calls();
int standin_exit_calls();
