// Part of the stand-in library (Linux, preloaded into the program): the log's
// rotation held still at its two steps, so that a test can start a second
// Pellwick in each moment. With STANDIN_ROTATION_PAUSE=DIR, the program's
// renameat2 creates DIR/renaming and waits for DIR/go before it renames,
// then creates DIR/renamed and waits for DIR/go-on. Without it, renameat2
// is libc's.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

void mark(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
}

// At most 20 s, so that a test that failed leaves no program waiting.
void wait_for(const std::string& path) {
    for (int i = 0; i < 2000 && access(path.c_str(), F_OK) != 0; ++i) {
        usleep(10000);
    }
}

}  // namespace

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    using Rename = int (*)(int, const char*, int, const char*, unsigned int);
    static const Rename libc_rename = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat2"));
    const char* folder = std::getenv("STANDIN_ROTATION_PAUSE");
    if (folder == nullptr || folder[0] == '\0') {
        return libc_rename(from_folder, from, to_folder, to, flags);
    }
    const std::string base = folder;
    mark(base + "/renaming");
    wait_for(base + "/go");
    const int result = libc_rename(from_folder, from, to_folder, to, flags);
    mark(base + "/renamed");
    wait_for(base + "/go-on");
    return result;
}
