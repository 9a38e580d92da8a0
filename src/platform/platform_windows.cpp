// The platform services on Windows: Windows Sockets 2.2, this process's own
// console window, and the command interpreter's PAUSE.
//
// The socket never blocks: it is non-blocking under WSAEventSelect (the wait
// is notices_windows.cpp's), "nothing" is WSAEWOULDBLOCK, and a datagram
// longer than 519 bytes fails the receive with WSAEMSGSIZE (10040). The
// messages carry the WSAGetLastError codes. The console's window
// (GetConsoleWindow) is minimised at the start, hidden by -h and shown again
// on the exit path; without a console nothing is done. QuickEdit is off
// while the bridge runs (see console_quick_edit_off in platform.h): in a
// classic console a click starts a selection, and while it lasts every
// console write blocks, so the bridge would stop driving the board; a
// TerminateProcess (Task Manager, taskkill /F) runs no handler and leaves it
// off in that console. PAUSE only when standard input is a console; the
// ready line through the console's wide output in a console window, UTF-8
// otherwise; standard output in text mode, so CR LF in a pipe or a file.
// The options are read by mingw-w64's own getopt_long: every form gives the
// result it gives on Linux; only the diagnostics' wording differs
// ("unknown option -- x", after the program's full path).
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <winsock2.h>
#include <windows.h>

#include "utf8.h"

namespace {

// Larger than the longest message (the echo of a fully escaped datagram).
char stdout_buffer[8192];

// WSAStartup gives its error as its result, not through WSAGetLastError,
// which needs a started socket layer.
int startup_error = 0;

SOCKET as_socket(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// The console's input (CONIN$) and its mode from before
// console_quick_edit_off, while QuickEdit is off; written before the control
// handler is installed, only read after.
HANDLE quick_edit_console = INVALID_HANDLE_VALUE;
DWORD mode_with_quick_edit = 0;

// Runs on a thread of its own for each console event. FALSE lets the next
// handler, in the end the default one that ends the process, have it.
BOOL WINAPI restore_quick_edit_on_event(DWORD) {
    console_quick_edit_restore();
    return FALSE;
}

bool is_console(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// UTF-16 with every unpaired surrogate replaced by U+FFFD.
std::wstring well_formed(const wchar_t* text) {
    std::wstring out;
    for (; *text != L'\0'; ++text) {
        const wchar_t c = *text;
        if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            out += c;
            out += *++text;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += static_cast<wchar_t>(0xFFFD);
        } else {
            out += c;
        }
    }
    return out;
}

sockaddr_in socket_address(Ipv4Address address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    std::memcpy(&result.sin_addr, address.bytes, sizeof address.bytes);
    result.sin_port = htons(port);
    return result;
}

}  // namespace

int socket_layer_start() {
    WSADATA data{};
    startup_error = WSAStartup(MAKEWORD(2, 2), &data);
    if (startup_error == 0 && (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2)) {
        WSACleanup();
        startup_error = WSAVERNOTSUPPORTED;
    }
    return startup_error == 0 ? 0 : -1;
}

void socket_layer_end() { WSACleanup(); }

int socket_last_error() { return startup_error != 0 ? startup_error : WSAGetLastError(); }

bool socket_error_is_address_not_available(int error) { return error == WSAEADDRNOTAVAIL; }

// Windows reports the refusal of a connected datagram socket's earlier send
// as WSAECONNRESET on the next receive; Wine keeps it as the socket's
// pending error (WSAECONNREFUSED).
bool socket_error_is_send_refusal(int error) { return error == WSAECONNRESET || error == WSAECONNREFUSED; }

bool socket_error_is_permission_denied(int error) { return error == WSAEACCES; }

const char* bind_permission_advice() {
    // Any user may bind any port here; what refuses one is a range that the
    // system keeps for itself (Hyper-V, WinNAT) or another program's
    // exclusive use of it.
    return "the port is reserved by Windows or held by another program for its use alone "
           "(netsh interface ipv4 show excludedportrange protocol=udp lists the reserved ones)";
}

// In the words Linux uses for the same failures, so that a message reads the
// same on both.
const char* socket_error_reason(int error) {
    switch (error) {
    case WSAEACCES:
        return "Permission denied";
    case WSAEADDRINUSE:
        return "Address already in use";
    case WSAEADDRNOTAVAIL:
        return "Cannot assign requested address";
    case WSAENETUNREACH:
        return "Network is unreachable";
    case WSAEHOSTUNREACH:
        return "No route to host";
    case WSAEMSGSIZE:
        return "Message too long";
    case WSAENETDOWN:
        return "Network is down";
    case WSAENOBUFS:
        return "No buffer space available";
    case WSAEAFNOSUPPORT:
        return "Address family not supported by protocol";
    case WSASYSNOTREADY:
        return "The network subsystem is not ready";
    case WSAVERNOTSUPPORTED:
        return "Windows Sockets 2.2 is not supported";
    default:
        return "unknown error";
    }
}

SocketHandle socket_open_udp() {
    const SOCKET socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    return socket_ == INVALID_SOCKET ? INVALID_SOCKET_HANDLE : static_cast<SocketHandle>(socket_);
}

int socket_bind_ipv4(SocketHandle socket, Ipv4Address address, uint16_t port) {
    const sockaddr_in local = socket_address(address, port);
    return bind(as_socket(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

int socket_receive_batch(SocketHandle socket, char* buffers, size_t limit, ReceivedDatagram* datagrams, int count,
                         uint32_t* /*dropped: Windows does not tell*/) {
    // The socket is non-blocking (loop_wait_start's WSAEventSelect): what
    // waits is taken until WSAEWOULDBLOCK.
    for (int i = 0; i < count; ++i) {
        sockaddr_in source{};
        int source_length = sizeof source;
        const int received = recvfrom(as_socket(socket), buffers + static_cast<size_t>(i) * (limit + 1),
                                      static_cast<int>(limit), 0, reinterpret_cast<sockaddr*>(&source),
                                      &source_length);
        ReceivedDatagram& datagram = datagrams[i];
        datagram.length = received;
        datagram.error = 0;
        if (received == SOCKET_ERROR) {
            datagram.error = WSAGetLastError();
            if (datagram.error == WSAEWOULDBLOCK) {
                return i;
            }
            // A datagram longer than the buffer fails with WSAEMSGSIZE
            // (10040), its sender given all the same.
            if (datagram.error != WSAEMSGSIZE) {
                datagram.length = -1;
                return i + 1;
            }
            datagram.length = SOCKET_RECEIVE_TOO_LONG;
        }
        std::memcpy(datagram.sender.bytes, &source.sin_addr, sizeof datagram.sender.bytes);
    }
    return count;
}

bool socket_count_drops(SocketHandle /*socket*/) { return false; }

int socket_send_ipv4(SocketHandle socket, Ipv4Address address, uint16_t port, const char* data, size_t length,
                     int refusal_wait_ms) {
    const sockaddr_in to = socket_address(address, port);
    const SOCKET s = as_socket(socket);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR) {
        return -1;
    }
    const int sent = send(s, data, static_cast<int>(length), 0);
    if (sent == SOCKET_ERROR || static_cast<size_t>(sent) != length) {
        return -1;
    }
    // Windows gives the refusal to the next receive; Wine keeps it as the
    // socket's pending error and lets the receive time out.
    const DWORD wait = static_cast<DWORD>(refusal_wait_ms);
    char byte = 0;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait) != 0 ||
        recv(s, &byte, 1, 0) != SOCKET_ERROR) {
        return 0;
    }
    int error = WSAGetLastError();
    if (error == WSAETIMEDOUT) {
        int length = sizeof error;
        error = 0;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    }
    return socket_error_is_send_refusal(error) ? SOCKET_SEND_REFUSED : 0;
}

void close_socket(SocketHandle socket) {
    if (socket != INVALID_SOCKET_HANDLE) {
        closesocket(as_socket(socket));
    }
}

// inet_pton's rules for IPv4: four decimal parts of 0 to 255, no leading
// zero, nothing else. Written here because the socket layer's own parser
// may not be used before WSAStartup, and options come first.
bool parse_ipv4_address(const char* text, Ipv4Address* address) {
    Ipv4Address parsed{};
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') {
            return false;
        }
        if (*text < '0' || *text > '9') {
            return false;
        }
        if (*text == '0' && text[1] >= '0' && text[1] <= '9') {
            return false;
        }
        unsigned value = 0;
        for (; *text >= '0' && *text <= '9'; ++text) {
            value = value * 10 + static_cast<unsigned>(*text - '0');
            if (value > 255) {
                return false;
            }
        }
        parsed.bytes[part] = static_cast<unsigned char>(value);
    }
    if (*text != '\0') {
        return false;
    }
    *address = parsed;
    return true;
}

void console_start() {
    // Standard output stays in text mode, as a console program writes it:
    // each line ends in CR LF in a pipe or a file.
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
}

void console_quick_edit_off() {
    // The console's own input, not standard input: with that redirected from
    // a file or a pipe the window is still there, and a click in it still
    // starts a selection. Kept open for the restore.
    const HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    // Without ENABLE_EXTENDED_FLAGS in the mode read, QuickEdit's bit says
    // nothing, and the mode from before could not be put back.
    if (GetConsoleMode(input, &mode) == 0 || (mode & ENABLE_EXTENDED_FLAGS) == 0 ||
        (mode & ENABLE_QUICK_EDIT_MODE) == 0) {
        CloseHandle(input);
        return;
    }
    mode_with_quick_edit = mode;
    if (SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) == 0) {
        CloseHandle(input);
        return;
    }
    quick_edit_console = input;
    SetConsoleCtrlHandler(restore_quick_edit_on_event, TRUE);
}

void console_quick_edit_restore() {
    if (quick_edit_console != INVALID_HANDLE_VALUE) {
        SetConsoleMode(quick_edit_console, mode_with_quick_edit);
    }
}

void sleep_ms(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

const char* command_name() { return "pellwick.exe"; }

void show_console(int command) {
    // This process's own console only; without one (a pipe, a scheduled
    // task) there is no window to show or hide.
    if (HWND window = GetConsoleWindow(); window != nullptr) {
        ShowWindow(window, command);
    }
}

void console_print_wide(const wchar_t* text) {
    const std::wstring wide = well_formed(text);
    std::fflush(stdout);
    if (is_console(STD_OUTPUT_HANDLE)) {
        DWORD written = 0;
        WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), wide.data(), static_cast<DWORD>(wide.size()), &written,
                      nullptr);
        return;
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (length <= 0) {
        return;
    }
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                        nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

void console_pause(bool line_open) {
    // The last line is ended also where no prompt follows (a pipe, a log).
    if (line_open) {
        std::fputs("\n", stdout);
    }
    std::fflush(stdout);
    // Only a console can give a key: from a pipe, a file or a scheduled
    // task the program ends at once.
    if (!is_console(STD_INPUT_HANDLE)) {
        return;
    }
    // PAUSE takes the console's input as it finds it: a key typed while the
    // bridge ran would answer it at once and take the failure message away
    // with the window. Only a key pressed after the prompt counts. The wait
    // gives input on its way a moment to arrive (Wine's console on a
    // terminal takes typed keys in only once input is waited for), and the
    // flush is repeated until none comes.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    do {
        FlushConsoleInputBuffer(input);
    } while (WaitForSingleObject(input, 100) == WAIT_OBJECT_0);
    (void)!std::system("PAUSE");
}

const char* board_access_advice() {
    // hidapi opens a board shared for reading and writing, so a second
    // Pellwick is no obstacle; a program that opened it without sharing is.
    return "A board that cannot be opened is held by another program that does not share it, "
           "or Windows refuses this user access to it: end that program, "
           "or unplug the board and plug it in again.";
}

unsigned long device_option_widest_character() { return 0xFF; }

namespace {

// Mutex names may hold any character but the backslash, up to MAX_PATH.
std::string board_lock_name(const char* path) {
    std::string name = std::string("Global\\Pellwick board ") + path;
    for (size_t i = 7; i < name.size(); ++i) {
        if (name[i] == '\\') {
            name[i] = '/';
        }
    }
    if (name.size() >= MAX_PATH) {
        // Longer than any HID path Windows gives; FNV-1a keeps it unique enough.
        unsigned long long hash = 14695981039346656037ull;
        for (const char* c = path; *c != '\0'; ++c) {
            hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", hash);
        name = std::string("Global\\Pellwick board ") + hex;
    }
    return name;
}

// A board that cannot be opened at all (gone, or a name that is no device)
// has nothing to claim; the query open asks for no access, as hidapi's own
// enumeration does, so it works whoever holds the board.
bool board_exists(const char* path) {
    HANDLE device = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(device);
    return true;
}

}  // namespace

bool board_lock_take(const char* path, BoardLock* lock) {
    *lock = NO_BOARD_LOCK;
    if (!board_exists(path)) {
        return true;
    }
    // The mutex exists exactly while a Pellwick holds a handle to it: the
    // one that made it first drives the board. A process that ends, killed
    // or not, closes its handles, and the mutex goes with the last one.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, board_lock_name(path).c_str());
    if (mutex == nullptr) {
        // Another user's mutex of that name (access denied), or another kind
        // of object that some program made under the name (invalid handle):
        // either way this process cannot hold the claim, and taking the
        // board without it would let two drive one board.
        return false;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    *lock = reinterpret_cast<BoardLock>(mutex);
    return true;
}

void board_lock_release(BoardLock lock) {
    if (lock != NO_BOARD_LOCK) {
        CloseHandle(reinterpret_cast<HANDLE>(lock));
    }
}

bool board_lock_held_elsewhere(const char* path) {
    if (!board_exists(path)) {
        return false;
    }
    // Opening makes nothing: a listing never looks like a holder to a
    // Pellwick that starts, nor to another listing.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, board_lock_name(path).c_str());
    if (mutex == nullptr) {
        // Only a name that nothing holds is free, as board_lock_take sees it.
        return GetLastError() != ERROR_FILE_NOT_FOUND;
    }
    CloseHandle(mutex);
    return true;
}

namespace {

// main's arguments as the program got them, narrow and wide: msvcrt parses
// both command lines by the same rules, so argument i is the same in both.
int kept_count = 0;
std::vector<char*> kept_narrow;
wchar_t** kept_wide = nullptr;
int kept_wide_count = 0;

// msvcrt's own, the wide twin of what the start-up code calls for main.
struct WideStartupInfo {
    int new_mode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                                      WideStartupInfo* info);

// The wide form of an option's argument: the whole of argument i, or what
// follows the '=' of "--log=FILE". Text outside the vector is taken in the
// ANSI code page, as the narrow command line is.
std::wstring wide_argument(const char* text) {
    // Asked for only when a path is opened: the bridge without --log, the
    // listing and the other one-shot commands never read the wide command line.
    if (kept_wide == nullptr && kept_count > 0) {
        wchar_t** environment = nullptr;
        WideStartupInfo info{0};
        if (__wgetmainargs(&kept_wide_count, &kept_wide, &environment, 0, &info) != 0) {
            kept_wide = nullptr;
            kept_wide_count = 0;
        }
    }
    for (int i = 0; i < kept_count && i < kept_wide_count && kept_wide != nullptr; ++i) {
        const char* narrow = kept_narrow[static_cast<size_t>(i)];
        const size_t length = std::strlen(narrow);
        if (text < narrow || text > narrow + length) {
            continue;
        }
        const std::wstring wide = kept_wide[i];
        if (text == narrow) {
            return wide;
        }
        const size_t equals = wide.find(L'=');
        if (equals != std::wstring::npos) {
            return wide.substr(equals + 1);
        }
        break;
    }
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 1), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length);
    }
    wide.resize(wide.size() - 1);
    return wide;
}

DWORD last_file_error = 0;

}  // namespace

void command_line_keep(int argc, char** argv) {
    kept_count = argc;
    kept_narrow.assign(argv, argv + argc);
}

std::wstring argument_shown(const char* argument) { return printable_serial(wide_argument(argument).c_str()); }

namespace {

// The claim's mutex, beside the file's own sharing: it tells another
// Pellwick's claim from another program's open, and it stays while the
// file is rotated. A process has one log.
HANDLE log_claim = nullptr;

// "Global\Pellwick log C:/PATH/FILE.LOG": the full path in capitals, as
// Windows' names of files ignore case; an object's name takes no '\'.
std::wstring log_claim_name(const std::wstring& path) {
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(length > 0 ? length : 1, L'\0');
    if (length == 0 || GetFullPathNameW(path.c_str(), length, full.data(), nullptr) == 0) {
        full = path;
    }
    full.resize(wcslen(full.c_str()));
    CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
    for (wchar_t& c : full) {
        c = c == L'\\' ? L'/' : c;
    }
    return L"Global\\Pellwick log " + full;
}

// Takes the claim's mutex; LOG_FILE_IN_USE when another process has it.
// A name too long for an object leaves only the file's sharing.
int take_log_claim(const std::wstring& path) {
    const std::wstring name = log_claim_name(path);
    if (name.size() >= MAX_PATH) {
        return 0;
    }
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
        return LOG_FILE_IN_USE;
    }
    log_claim = mutex;
    return 0;
}

void give_up_log_claim() {
    if (log_claim != nullptr) {
        CloseHandle(log_claim);
        log_claim = nullptr;
    }
}

// Whether the log's handle has DELETE access, for the rotation.
bool log_handle_renames = false;

// Others may read the log while it is written (Notepad, Get-Content -Wait,
// type), none may write to it, and none may delete it: Windows would take
// the lines written after that to a file nobody can see. DELETE access lets
// the rotation rename the file through this handle; a reader that holds
// the file without sharing its deletion (Get-Content -Wait) leaves the
// handle without it.
HANDLE open_log_handle(const std::wstring& path) {
    constexpr DWORD ACCESS = FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE;
    HANDLE handle = CreateFileW(path.c_str(), ACCESS | DELETE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    log_handle_renames = handle != INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
        handle = CreateFileW(path.c_str(), ACCESS, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    }
    return handle;
}

// Whether the file's last byte is a line feed (or it is empty).
bool handle_ends_line(HANDLE handle, long long size) {
    if (size == 0) {
        return true;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>((size - 1) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
    char last = '\n';
    DWORD read = 0;
    return ReadFile(handle, &last, 1, &read, &at) == 0 || read != 1 || last == '\n';
}

}  // namespace

int log_file_open(const char* path, LogFile* file, LogFileFacts* facts) {
    *file = NO_LOG_FILE;
    const std::wstring wide = wide_argument(path);
    HANDLE handle = open_log_handle(wide);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        // A device (NUL) or a file this user may only append to.
        handle = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        last_file_error = GetLastError();
        if (last_file_error == ERROR_SHARING_VIOLATION) {
            // Another Pellwick's claim has its mutex; anything else holding
            // the file is another program.
            const int claimed = take_log_claim(wide);
            give_up_log_claim();
            return claimed == LOG_FILE_IN_USE ? LOG_FILE_IN_USE : LOG_FILE_HELD_BY_PROGRAM;
        }
        return last_file_error == ERROR_PIPE_BUSY ? LOG_FILE_NOT_A_FILE : -1;
    }
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) {
        CloseHandle(handle);
        return LOG_FILE_NOT_A_FILE;
    }
    const bool regular = type == FILE_TYPE_DISK;
    LARGE_INTEGER size{};
    if (regular && GetFileSizeEx(handle, &size) == 0) {
        last_file_error = GetLastError();
        CloseHandle(handle);
        return -1;
    }
    if (regular && take_log_claim(wide) != 0) {
        CloseHandle(handle);
        return LOG_FILE_IN_USE;
    }
    *file = reinterpret_cast<LogFile>(handle);
    *facts = {static_cast<unsigned long long>(size.QuadPart), regular,
              !regular || handle_ends_line(handle, size.QuadPart)};
    return 0;
}

size_t log_file_bytes(const char* data, size_t length) {
    size_t bytes = length;
    for (size_t i = 0; i < length; ++i) {
        bytes += data[i] == '\n' ? 1 : 0;
    }
    return bytes;
}

int log_file_write(LogFile file, const char* data, size_t length) {
    // As standard output in text mode writes a line: CR LF.
    std::string text;
    text.reserve(log_file_bytes(data, length));
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '\n') {
            text += '\r';
        }
        text += data[i];
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(file);
    DWORD written = 0;
    if (WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0) {
        last_file_error = GetLastError();
        return -1;
    }
    if (written != text.size()) {
        last_file_error = ERROR_DISK_FULL;
        return -1;
    }
    return 0;
}

void log_file_close(LogFile file) {
    if (file != NO_LOG_FILE) {
        CloseHandle(reinterpret_cast<HANDLE>(file));
    }
    give_up_log_claim();
}

// Renamed through the open handle, so that the file is never without this
// process's handle; a program that holds FILE or FILE.1 without letting it
// be deleted makes the rename fail. A handle without DELETE access is
// closed for the rename, the claim's mutex keeping other Pellwicks out.
int log_file_rotate(const char* path, LogFile* file, LogFileFacts* facts) {
    const std::wstring wide = wide_argument(path);
    const std::wstring old_name = wide + L".1";
    if (!log_handle_renames) {
        CloseHandle(reinterpret_cast<HANDLE>(*file));
        const bool renamed = MoveFileExW(wide.c_str(), old_name.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
        last_file_error = renamed ? 0 : GetLastError();
        const DWORD rename_error = last_file_error;
        HANDLE handle = open_log_handle(wide);
        if (handle == INVALID_HANDLE_VALUE) {
            // Not even the old file back: the log cannot go on.
            last_file_error = GetLastError();
            *file = NO_LOG_FILE;
            return -1;
        }
        *file = reinterpret_cast<LogFile>(handle);
        if (!renamed) {
            last_file_error = rename_error;
            LARGE_INTEGER size{};
            GetFileSizeEx(handle, &size);
            *facts = {static_cast<unsigned long long>(size.QuadPart), true, handle_ends_line(handle, size.QuadPart)};
            return -1;
        }
        *facts = {0, true, true};
        return 0;
    }
    std::vector<char> information(sizeof(FILE_RENAME_INFO) + old_name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(information.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(old_name.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, old_name.c_str(), old_name.size() * sizeof(wchar_t));
    const HANDLE old_handle = reinterpret_cast<HANDLE>(*file);
    if (SetFileInformationByHandle(old_handle, FileRenameInfo, rename, static_cast<DWORD>(information.size())) == 0) {
        last_file_error = GetLastError();
        return -1;
    }
    const HANDLE handle = open_log_handle(wide);
    if (handle == INVALID_HANDLE_VALUE) {
        last_file_error = GetLastError();
        return last_file_error == ERROR_SHARING_VIOLATION ? LOG_FILE_IN_USE : -1;
    }
    CloseHandle(old_handle);
    *file = reinterpret_cast<LogFile>(handle);
    *facts = {0, true, true};
    return 0;
}

namespace {

void (*stop_callback)(const char*) = nullptr;
CRITICAL_SECTION stop_section;

// Runs on a thread of its own that Windows starts for the event: it waits
// for the main thread to leave the log alone, says the stop, and lets the
// event's default handling (the end of the process) go on.
BOOL WINAPI say_stop_on_event(DWORD event) {
    const char* reason = event == CTRL_C_EVENT       ? "Ctrl-C"
                         : event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                         : event == CTRL_CLOSE_EVENT ? "console closed"
                         : event == CTRL_LOGOFF_EVENT ? "logoff"
                         : event == CTRL_SHUTDOWN_EVENT ? "shutdown"
                                                        : nullptr;
    if (reason != nullptr) {
        EnterCriticalSection(&stop_section);
        stop_callback(reason);
        LeaveCriticalSection(&stop_section);
    }
    return FALSE;
}

}  // namespace

void stop_notices_start(void (*on_stop)(const char* reason)) {
    stop_callback = on_stop;
    SetConsoleCtrlHandler(say_stop_on_event, TRUE);
}

void stop_notices_hold() {
    static const bool ready = (InitializeCriticalSection(&stop_section), true);
    (void)ready;
    EnterCriticalSection(&stop_section);
}

void stop_notices_release() { LeaveCriticalSection(&stop_section); }

int file_last_error() { return static_cast<int>(last_file_error); }

const char* file_error_reason(int error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    case ERROR_WRITE_PROTECT:
        return "Read-only file system";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "No space left on device";
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        return "Invalid argument";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return "Device or resource busy";
    default: {
        static char reason[32];
        std::snprintf(reason, sizeof reason, "Windows error %d", error);
        return reason;
    }
    }
}

void local_time_stamp(char (&stamp)[TIME_STAMP_LENGTH + 1]) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear % 10000u, now.wMonth % 100u,
                  now.wDay % 100u, now.wHour % 100u, now.wMinute % 100u, now.wSecond % 100u);
}

void local_time_stamp_in_handler(char (&stamp)[TIME_STAMP_LENGTH + 1]) { local_time_stamp(stamp); }
