// A test-only shim for the VM rig, never installed: preloaded into the
// installed pellwick (through /etc/ld.so.preload, for one start), it hands
// hid_enumerate on to the real hidapi, but the Nth call dies or never
// returns, as the rig's control file says when the program starts:
//
//   /tmp/rig/enumerate-fault   "crash N" (SIGSEGV) or "hang N" (sleeps until
//                              it is killed)
//   /tmp/rig/enumerate.log     one line per call, as it begins:
//                              "enumerate N PID"
//
// On Linux the program enumerates in child processes of its own, so the
// count lives in a page that fork leaves shared, made when the program
// loads, before any child.
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <hidapi.h>

namespace {

int* calls = nullptr;
int crash_at = 0;
int hang_at = 0;

__attribute__((constructor)) void read_the_fault() {
    void* page = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    calls = page != MAP_FAILED ? static_cast<int*>(page) : nullptr;
    if (FILE* control = std::fopen("/tmp/rig/enumerate-fault", "r")) {
        char what[16] = "";
        int number = 0;
        if (std::fscanf(control, "%15s %d", what, &number) == 2 && std::strcmp(what, "crash") == 0) {
            crash_at = number;
        } else if (std::strcmp(what, "hang") == 0) {
            hang_at = number;
        }
        std::fclose(control);
    }
}

}  // namespace

extern "C" hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    const int number = calls != nullptr ? __atomic_add_fetch(calls, 1, __ATOMIC_SEQ_CST) : 0;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "enumerate %d %d\n", number, static_cast<int>(getpid()));
    const int log = open("/tmp/rig/enumerate.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
        (void)!write(log, line, static_cast<size_t>(length));
        close(log);
    }
    if (number > 0 && number == crash_at) {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    while (number > 0 && number == hang_at) {
        pause();
    }
    using Enumerate = hid_device_info* (*)(unsigned short, unsigned short);
    static const auto real = reinterpret_cast<Enumerate>(dlsym(RTLD_NEXT, "hid_enumerate"));
    return real != nullptr ? real(vendor_id, product_id) : nullptr;
}
