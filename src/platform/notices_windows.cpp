// The receive loop's wait on Windows: the socket's event (WSAEventSelect),
// waited for with WaitForSingleObject.
#include <winsock2.h>
#include <windows.h>

#include "platform.h"

struct LoopWait {
    SOCKET socket;
    WSAEVENT socket_event;
};

LoopWait* loop_wait_start(SocketHandle socket, unsigned short, unsigned short, DeviceNotices* notices) {
    static LoopWait the_wait;
    the_wait.socket = static_cast<SOCKET>(socket);
    the_wait.socket_event = WSACreateEvent();
    if (the_wait.socket_event == WSA_INVALID_EVENT) {
        return nullptr;
    }
    if (WSAEventSelect(the_wait.socket, the_wait.socket_event, FD_READ) == SOCKET_ERROR) {
        WSACloseEvent(the_wait.socket_event);
        return nullptr;
    }
    *notices = DeviceNotices::NONE;
    return &the_wait;
}

int loop_wait(LoopWait* wait, int timeout_ms) {
    const DWORD result =
        WaitForSingleObject(wait->socket_event, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (result == WAIT_FAILED) {
        WSASetLastError(static_cast<int>(GetLastError()));
        return -1;
    }
    if (result != WAIT_OBJECT_0) {
        return 0;
    }
    // Reset before the receives that follow: a datagram that comes after the
    // receive that finds nothing sets the event again (that receive
    // re-enables FD_READ), so none is slept through.
    WSAResetEvent(wait->socket_event);
    return WAKE_DATAGRAM;
}
