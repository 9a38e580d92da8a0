/* For the Windows tier only, never shipped: holds a file open as another
 * program might, so that a Pellwick whose log it is meets that program.
 *
 *   file_holder.exe PATH SHARING
 *
 * SHARING is "none" (an editor that keeps the file to itself) or "read-write"
 * (a viewer such as Get-Content -Wait: others may read and write, not
 * delete). Opens PATH for reading, creating it when missing; prints
 * "holding PATH" (or "cannot open PATH: error N" and exits 1); at each line
 * on standard input prints what the file holds then, through that handle,
 * and "end of file"; at the end of standard input waits until it is
 * killed. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[2], "none") != 0 && strcmp(argv[2], "read-write") != 0)) {
        fprintf(stderr, "usage: file_holder PATH none|read-write\n");
        return 2;
    }
    const DWORD sharing = strcmp(argv[2], "none") == 0 ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, sharing, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        printf("cannot open %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    printf("holding %s\n", argv[1]);
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
        char text[65536];
        DWORD got = 0;
        SetFilePointer(file, 0, NULL, FILE_BEGIN);
        if (ReadFile(file, text, sizeof text, &got, NULL) && got > 0) {
            fwrite(text, 1, got, stdout);
        }
        printf("end of file\n");
        fflush(stdout);
    }
    Sleep(INFINITE);
    return 0;
}
