// The receive loop's wait on Windows: the socket's event (WSAEventSelect)
// and the device notices' event, waited for together with
// WaitForMultipleObjects.
//
// The notices come to a message-only window of a thread of its own,
// registered with RegisterDeviceNotificationW for the HID device interface
// class: WM_DEVICECHANGE with DBT_DEVICEARRIVAL when a HID device's
// interface appears (after its driver started, so the device can be opened),
// DBT_DEVICEREMOVECOMPLETE when it went. The window procedure sets the
// wake-up's bits and the notice event; loop_wait takes them. The thread
// never ends: it lives as long as the process, and blocks in GetMessageW
// between notices.
//
// CM_Register_Notification is not used: Windows 7 (which the manifest
// names) lacks it, and so does Wine 8's cfgmgr32; Wine 10 answers
// CR_CALL_NOT_IMPLEMENTED. The registration can take seconds under Wine
// (its first window brings up Wine's desktop), so the loop asks meanwhile
// (STARTING) and is told when it is done or failed.
//
// A resume from sleep comes as the power broadcast WM_POWERBROADCAST with
// PBT_APMRESUMEAUTOMATIC, sent at every resume to top-level windows only,
// hidden ones too: the same thread keeps a hidden top-level window for it
// (made whether resumes are watched or not; it gives WAKE_RESUMED only once
// they are). RegisterSuspendResumeNotification is not used: Windows 7,
// which the manifest names, lacks it (it came with Windows 8).
#include "notices_windows.h"
#include "platform.h"

#include <cwchar>

#include <winsock2.h>
#include <windows.h>
#include <dbt.h>

struct LoopWait {
    SOCKET socket;
    WSAEVENT socket_event;
    HANDLE notice_event;        // set by the notice thread; nullptr without notices
    volatile LONG notice_wakes; // WAKE_ bits the notice thread gave since loop_wait last took them
    unsigned short vendor_id;   // the board's ids
    unsigned short product_id;
    volatile LONG resumes_watched;  // nonzero once loop_wait_watch_resume asked for WAKE_RESUMED
};

namespace {

// Made once a run and kept until the process ends; the window procedure
// reaches it here.
LoopWait the_wait;

// GUID_DEVINTERFACE_HID: the device interface class of every HID collection.
constexpr GUID HID_INTERFACE_CLASS = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

const wchar_t NOTICE_WINDOW_CLASS[] = L"Pellwick device notices";
const wchar_t POWER_WINDOW_CLASS[] = L"Pellwick power broadcasts";

// Wine's RegisterDeviceNotificationW returns before the thread that it
// starts (sechost's) has registered with Wine's plug and play: a device that
// goes in that moment is never told of (tier 9 saw one pull so missed, right
// after the registration, under Wine 8). So the notices count as active a
// second after the registration: the loop asks until then, and checks the
// board (or looks for it) once they are, which finds one that went
// meanwhile. Notices that come during that second are given all the same.
constexpr UINT LISTENING_GRACE_MS = 1000;
constexpr UINT_PTR LISTENING_TIMER = 1;

void give_notice(int wakes) {
    InterlockedOr(&the_wait.notice_wakes, wakes);
    SetEvent(the_wait.notice_event);
}

wchar_t capital(wchar_t letter) {
    return letter >= L'a' && letter <= L'z' ? static_cast<wchar_t>(letter - L'a' + L'A') : letter;
}

// Whether a WM_DEVICECHANGE's data is the arrival or removal of an interface
// of a device with the board's ids.
bool is_the_boards(LPARAM data) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size <= offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        return false;
    }
    const auto* device_interface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    const size_t length = (header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(wchar_t);
    return device_interface_name_has_ids(device_interface->dbcc_name, length, the_wait.vendor_id,
                                         the_wait.product_id);
}

LRESULT CALLBACK notice_window_procedure(HWND window, UINT message, WPARAM event, LPARAM data) {
    if (message == WM_TIMER && event == LISTENING_TIMER) {
        KillTimer(window, LISTENING_TIMER);
        give_notice(WAKE_NOTICES_ACTIVE);
        return 0;
    }
    if (message == WM_DEVICECHANGE) {
        if (event == DBT_DEVICEARRIVAL && is_the_boards(data)) {
            give_notice(WAKE_ARRIVAL);
        } else if (event == DBT_DEVICEREMOVECOMPLETE && is_the_boards(data)) {
            give_notice(WAKE_REMOVAL);
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, event, data);
}

LRESULT CALLBACK power_window_procedure(HWND window, UINT message, WPARAM event, LPARAM data) {
    if (message == WM_POWERBROADCAST) {
        if (event == PBT_APMRESUMEAUTOMATIC && InterlockedCompareExchange(&the_wait.resumes_watched, 0, 0) != 0) {
            give_notice(WAKE_RESUMED);
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, event, data);
}

// Registers the window class @p name of this program; false on failure.
bool register_window_class(const wchar_t* name, WNDPROC procedure) {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = name;
    return RegisterClassExW(&window_class) != 0;
}

// The hidden top-level window that the power broadcasts reach; without it
// no resume is told, and the notices go on all the same.
void make_power_window() {
    if (register_window_class(POWER_WINDOW_CLASS, power_window_procedure)) {
        // Never shown (no WS_VISIBLE), and kept for the life of the process.
        CreateWindowExW(WS_EX_TOOLWINDOW, POWER_WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                        GetModuleHandleW(nullptr), nullptr);
    }
}

// Makes the window and registers it; false on any failure.
bool register_for_notices(HWND* window) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!register_window_class(NOTICE_WINDOW_CLASS, notice_window_procedure)) {
        return false;
    }
    // A message-only window: never shown, and no broadcast reaches it, only
    // the notices registered for it.
    *window = CreateWindowExW(0, NOTICE_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (*window == nullptr) {
        return false;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = HID_INTERFACE_CLASS;
    // Kept for the life of the process, as the window is.
    return RegisterDeviceNotificationW(*window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE) != nullptr;
}

DWORD WINAPI notice_thread(void*) {
    HWND window = nullptr;
    if (!register_for_notices(&window) || SetTimer(window, LISTENING_TIMER, LISTENING_GRACE_MS, nullptr) == 0) {
        give_notice(WAKE_NOTICES_FAILED);
        return 1;
    }
    make_power_window();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    // GetMessageW failed (it never does for this thread's own queue): no
    // more notices would come.
    give_notice(WAKE_NOTICES_FAILED);
    return 1;
}

#ifdef PELLWICK_NO_DEVICE_NOTICES
// The process tests' build (pellwick_standin.exe): its stand-in boards never
// come or go in Windows' eyes, so it asks once a second, as without notices.
constexpr bool NOTICES_WANTED = false;
#else
constexpr bool NOTICES_WANTED = true;
#endif

// Starts the notice thread: STARTING, or NONE when it cannot be started.
DeviceNotices start_notices(unsigned short vendor_id, unsigned short product_id) {
    if (!NOTICES_WANTED) {
        return DeviceNotices::NONE;
    }
    the_wait.vendor_id = vendor_id;
    the_wait.product_id = product_id;
    the_wait.notice_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (the_wait.notice_event == nullptr) {
        return DeviceNotices::NONE;
    }
    const HANDLE thread = CreateThread(nullptr, 0, notice_thread, nullptr, 0, nullptr);
    if (thread == nullptr) {
        CloseHandle(the_wait.notice_event);
        the_wait.notice_event = nullptr;
        return DeviceNotices::NONE;
    }
    CloseHandle(thread);
    return DeviceNotices::STARTING;
}

}  // namespace

bool device_interface_name_has_ids(const wchar_t* name, size_t length, unsigned short vendor_id,
                                   unsigned short product_id) {
    // In capitals, as the name is compared after capital().
    wchar_t ids[24];
    std::swprintf(ids, sizeof ids / sizeof ids[0], L"VID_%04X&PID_%04X", vendor_id, product_id);
    const size_t wanted = std::wcslen(ids);
    for (size_t start = 0; start + wanted <= length && name[start] != L'\0'; ++start) {
        size_t matched = 0;
        while (matched < wanted && capital(name[start + matched]) == ids[matched]) {
            ++matched;
        }
        if (matched == wanted) {
            return true;
        }
    }
    return false;
}

LoopWait* loop_wait_start(SocketHandle socket, unsigned short vendor_id, unsigned short product_id,
                          DeviceNotices* notices) {
    the_wait.socket = static_cast<SOCKET>(socket);
    the_wait.socket_event = WSACreateEvent();
    if (the_wait.socket_event == WSA_INVALID_EVENT) {
        return nullptr;
    }
    if (WSAEventSelect(the_wait.socket, the_wait.socket_event, FD_READ) == SOCKET_ERROR) {
        WSACloseEvent(the_wait.socket_event);
        return nullptr;
    }
    *notices = start_notices(vendor_id, product_id);
    return &the_wait;
}

bool loop_wait_watch_resume(LoopWait* wait) {
    InterlockedExchange(&wait->resumes_watched, 1);
    return wait->notice_event != nullptr;
}

int loop_wait(LoopWait* wait, int timeout_ms) {
    const HANDLE events[2] = {wait->socket_event, wait->notice_event};
    const DWORD count = wait->notice_event != nullptr ? 2 : 1;
    const DWORD result = WaitForMultipleObjects(count, events, FALSE,
                                                timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (result == WAIT_FAILED) {
        WSASetLastError(static_cast<int>(GetLastError()));
        return -1;
    }
    if (result == WAIT_TIMEOUT) {
        return 0;
    }
    int wakes = 0;
    // The wait names the first event set. A datagram that came with a
    // notice is taken by the receive that follows all the same; its event,
    // still set, then ends the next wait at once.
    if (result == WAIT_OBJECT_0) {
        // Reset before the receives that follow: a datagram that comes after
        // the receive that finds nothing sets the event again (that receive
        // re-enables FD_READ), so none is slept through.
        WSAResetEvent(wait->socket_event);
        wakes |= WAKE_DATAGRAM;
    }
    // A wait ended by the socket takes the notices too when there are any:
    // datagrams coming one by one would otherwise keep them waiting.
    if (result == WAIT_OBJECT_0 + 1 || (count == 2 && InterlockedCompareExchange(&wait->notice_wakes, 0, 0) != 0)) {
        // Reset, then take the bits: a notice given in between leaves the
        // event set, and one given after sets it again, so none waits
        // unseen (at worst a wait ends with nothing new).
        ResetEvent(wait->notice_event);
        wakes |= static_cast<int>(InterlockedExchange(&wait->notice_wakes, 0));
    }
    return wakes;
}
