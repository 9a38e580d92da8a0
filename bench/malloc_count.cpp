// Counts heap allocations, preloaded into a program: every malloc, calloc,
// realloc and aligned allocation (C++'s new goes through malloc). At exit
// the count is written to the file named by MALLOC_COUNT_FILE.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

unsigned long allocations = 0;

struct Report {
    ~Report() {
        if (const char* path = std::getenv("MALLOC_COUNT_FILE")) {
            if (FILE* file = std::fopen(path, "w")) {
                std::fprintf(file, "%lu\n", allocations);
                std::fclose(file);
            }
        }
    }
} report;

}  // namespace

extern "C" {

void* malloc(size_t size) {
    ++allocations;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    ++allocations;
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** result, size_t alignment, size_t size) {
    ++allocations;
    *result = __libc_memalign(alignment, size);
    return *result != nullptr ? 0 : 12;  // ENOMEM
}

}  // extern "C"
