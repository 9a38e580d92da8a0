/* For the Windows tier's console tests only, never shipped: runs a program in
 * this console and writes the state of the console window to a log file as
 * it changes, while the program runs.
 *
 *   console_watcher.exe LOG PROGRAM [ARGUMENT...]
 *
 * The arguments are passed on joined by spaces (none may hold a space or a
 * quote). Each line of LOG, written and flushed as it happens:
 *   "window WHAT"  at the start and at every change: WHAT is "shown",
 *                  "minimised", "hidden" or "hidden-minimised" (its
 *                  WS_VISIBLE, IsIconic)
 *   "no window"    when this process has no console window
 *   "exit N"       the program's exit status, which is also this one's.
 * The program gets this process's console and standard handles. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* The window's own WS_VISIBLE, not IsWindowVisible: under Wine a console
 * window on a terminal is a message-only window, whose parent is never
 * visible. */
static const char* window_state(HWND window)
{
    if ((GetWindowLongA(window, GWL_STYLE) & WS_VISIBLE) == 0)
        return IsIconic(window) ? "hidden-minimised" : "hidden";
    return IsIconic(window) ? "minimised" : "shown";
}

static void log_line(HANDLE log, const char* line)
{
    DWORD written = 0;
    WriteFile(log, line, (DWORD)strlen(line), &written, NULL);
    WriteFile(log, "\n", 1, &written, NULL);
    FlushFileBuffers(log);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: console_watcher LOG PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    HANDLE log = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "console_watcher: cannot write %s\n", argv[1]);
        return 125;
    }
    char command[4096] = "";
    for (int i = 2; i < argc; ++i) {
        if (strlen(command) + strlen(argv[i]) + 2 > sizeof command)
            return 125;
        strcat(command, i > 2 ? " " : "");
        strcat(command, argv[i]);
    }
    HWND window = GetConsoleWindow();
    const char* state = window != NULL ? window_state(window) : NULL;
    char line[64];
    snprintf(line, sizeof line, state != NULL ? "window %s" : "no window", state);
    log_line(log, line);

    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        snprintf(line, sizeof line, "cannot start: error %lu", GetLastError());
        log_line(log, line);
        return 125;
    }
    /* Every millisecond until the program ends. */
    while (WaitForSingleObject(child.hProcess, 1) == WAIT_TIMEOUT) {
        const char* now = window != NULL ? window_state(window) : NULL;
        if (now != NULL && strcmp(now, state) != 0) {
            snprintf(line, sizeof line, "window %s", now);
            log_line(log, line);
            state = now;
        }
    }
    DWORD status = 125;
    GetExitCodeProcess(child.hProcess, &status);
    snprintf(line, sizeof line, "exit %lu", status);
    log_line(log, line);
    CloseHandle(log);
    return (int)status;
}
