/* For the Windows tier's console tests only, never shipped: runs a program in
 * this console and writes the state of the console window to a log file as
 * it changes, while the program runs.
 *
 *   console_watcher.exe LOG [--input FILE] PROGRAM [ARGUMENT...]
 *
 * With --input the program's standard input is FILE, its output and error
 * this process's: standard input redirected with the console still there.
 * The arguments are passed on joined by spaces (none may hold a space or a
 * quote). Each line of LOG, written and flushed as it happens:
 *   "window WHAT"  at the start and at every change: WHAT is "shown",
 *                  "minimised", "hidden" or "hidden-minimised" (its
 *                  WS_VISIBLE, IsIconic)
 *   "no window"    when this process has no console window
 *   "input 0xM"    standard input's console mode (GetConsoleMode), in hex,
 *                  at the start and at every change, the last one after
 *                  the program ended; "input none" when it is no console
 *   "exit N"       the program's exit status, which is also this one's.
 * Before the program starts, the watcher turns QuickEdit on in that mode
 * (ENABLE_QUICK_EDIT_MODE with ENABLE_EXTENDED_FLAGS), as a console window of
 * Windows has it by default, and logs what it set ("set input 0xM"). It
 * outlives a Ctrl-C or Ctrl-Break (its handler takes the event), so that
 * it can log what the program left behind.
 * The program gets this process's console and (but for --input) its
 * standard handles. */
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

static void input_mode(char* text, size_t size)
{
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
        snprintf(text, size, "input 0x%lx", (unsigned long)mode);
    else
        snprintf(text, size, "input none");
}

static BOOL WINAPI outlive_the_event(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: console_watcher LOG [--input FILE] PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    int first = 2;
    const char* input_file = NULL;
    if (strcmp(argv[2], "--input") == 0 && argc >= 5) {
        input_file = argv[3];
        first = 4;
    }
    HANDLE log = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "console_watcher: cannot write %s\n", argv[1]);
        return 125;
    }
    char command[4096] = "";
    for (int i = first; i < argc; ++i) {
        if (strlen(command) + strlen(argv[i]) + 2 > sizeof command)
            return 125;
        strcat(command, i > first ? " " : "");
        strcat(command, argv[i]);
    }
    HWND window = GetConsoleWindow();
    const char* state = window != NULL ? window_state(window) : NULL;
    char line[64];
    snprintf(line, sizeof line, state != NULL ? "window %s" : "no window", state);
    log_line(log, line);
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
        mode |= ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode);
        snprintf(line, sizeof line, "set input 0x%lx", (unsigned long)mode);
        log_line(log, line);
    }
    char input[64];
    input_mode(input, sizeof input);
    log_line(log, input);
    SetConsoleCtrlHandler(outlive_the_event, TRUE);

    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (input_file != NULL) {
        SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
        startup.hStdInput = CreateFileA(input_file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (startup.hStdInput == INVALID_HANDLE_VALUE) {
            snprintf(line, sizeof line, "cannot open the input: error %lu", GetLastError());
            log_line(log, line);
            return 125;
        }
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.dwFlags = STARTF_USESTDHANDLES;
    }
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
        char input_now[64];
        input_mode(input_now, sizeof input_now);
        if (strcmp(input_now, input) != 0) {
            log_line(log, input_now);
            strcpy(input, input_now);
        }
    }
    char input_after[64];
    input_mode(input_after, sizeof input_after);
    if (strcmp(input_after, input) != 0)
        log_line(log, input_after);
    DWORD status = 125;
    GetExitCodeProcess(child.hProcess, &status);
    snprintf(line, sizeof line, "exit %lu", status);
    log_line(log, line);
    CloseHandle(log);
    return (int)status;
}
