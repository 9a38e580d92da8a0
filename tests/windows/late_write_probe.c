/* Test-only (tier 9, tests/vm/wine_rig.py): does closing a board right
 * after a read that did not wait leave a write to come into memory already
 * freed? It goes into no release.
 *
 *   late_write_probe.exe CLOSES
 *
 * Opens the first device with the board's ids through hidapi (the release's
 * own, built by scripts/build-windows), CLOSES times: hid_read_timeout with
 * time-out 0 (no report comes: the read stays pending), then hid_close at
 * once, as the listing's check and the bridge's idle check do. The program
 * is linked with -Wl,--wrap=free: while hid_close runs, every block hidapi
 * frees is filled with a pattern and kept instead of freed (its size from
 * _msize). 200 ms after the close each kept block is compared with the
 * pattern: a byte changed is a write that came after the free (the
 * cancelled read's status into the freed OVERLAPPED, its data into the
 * freed read buffer). Then the blocks are freed. Last, CLOSES times the
 * same read and CancelIo without hidapi, counting the cancelled reads not
 * yet completed when CancelIo returned.
 *
 * Prints one line per late write ("late write: close I, block of S bytes,
 * offset O"), then "closes N late writes L blocks watched B; cancels still
 * pending when CancelIo returned P of N"; exits 0 when it ran (whatever it
 * found), 2 when no device opened. */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <hidapi.h>

#define PATTERN 0x5a
#define MAX_KEPT 64

void __real_free(void* block);

static int watching;
static void* kept[MAX_KEPT];
static size_t kept_size[MAX_KEPT];
static int kept_count;

/* Every free of hidapi (and of this program) comes here. */
void __wrap_free(void* block) {
    if (watching && block != NULL && kept_count < MAX_KEPT) {
        const size_t size = _msize(block);
        memset(block, PATTERN, size);
        kept[kept_count] = block;
        kept_size[kept_count] = size;
        ++kept_count;
        return;
    }
    __real_free(block);
}

int main(int argc, char** argv) {
    const int closes = argc > 1 ? atoi(argv[1]) : 16;
    if (hid_init() != 0) {
        printf("hid_init failed\n");
        return 2;
    }
    struct hid_device_info* devices = hid_enumerate(0x04D8, 0xF468);
    char* path = devices != NULL ? _strdup(devices->path) : NULL;
    hid_free_enumeration(devices);
    if (path == NULL) {
        printf("no device with the board's ids\n");
        return 2;
    }
    int late_writes = 0;
    int watched = 0;
    int cancels_pending = 0;
    for (int attempt = 0; attempt < closes; ++attempt) {
        hid_device* device = hid_open_path(path);
        if (device == NULL) {
            printf("hid_open_path failed on close %d\n", attempt);
            return 2;
        }
        unsigned char report[28];
        hid_read_timeout(device, report, sizeof report, 0);
        kept_count = 0;
        watching = 1;
        hid_close(device);
        watching = 0;
        Sleep(200);
        for (int i = 0; i < kept_count; ++i) {
            const unsigned char* bytes = kept[i];
            for (size_t offset = 0; offset < kept_size[i]; ++offset) {
                if (bytes[offset] != PATTERN) {
                    printf("late write: close %d, block of %u bytes, offset %u\n", attempt, (unsigned)kept_size[i],
                           (unsigned)offset);
                    ++late_writes;
                    break;
                }
            }
            __real_free(kept[i]);
        }
        watched += kept_count;
    }
    /* The same, without hidapi: how often a cancelled read has not yet
       completed when CancelIo returns (its status still STATUS_PENDING),
       the moment at which hidapi used to free it. A figure of this
       system's, not a fault of ours. */
    for (int attempt = 0; attempt < closes; ++attempt) {
        HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
        if (handle == INVALID_HANDLE_VALUE) {
            printf("CreateFile failed on cancel %d: error %lu\n", attempt, GetLastError());
            break;
        }
        OVERLAPPED overlapped;
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        unsigned char buffer[256];
        if (!ReadFile(handle, buffer, sizeof buffer, NULL, &overlapped) && GetLastError() == ERROR_IO_PENDING) {
            CancelIo(handle);
            if (overlapped.Internal == STATUS_PENDING) {
                ++cancels_pending;
            }
            DWORD bytes = 0;
            GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
        }
        CloseHandle(overlapped.hEvent);
        CloseHandle(handle);
    }
    printf("closes %d late writes %d blocks watched %d; cancels still pending when CancelIo returned %d of %d\n",
           closes, late_writes, watched, cancels_pending, closes);
    free(path);
    hid_exit();
    return 0;
}
