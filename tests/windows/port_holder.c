/* For the Windows tier's process tests only, never shipped: holds a UDP port
 * for its use alone, as a program with SO_EXCLUSIVEADDRUSE does, so that
 * another program's bind of it is refused with WSAEACCES.
 *
 *   port_holder.exe PORT
 *
 * Binds 0.0.0.0:PORT, writes "held" (or "failed N" with the error) to
 * standard output, and keeps the port until standard input ends. */
#include <stdio.h>
#include <stdlib.h>
#include <winsock2.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: port_holder PORT\n");
        return 125;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 125;
    SOCKET holder = socket(AF_INET, SOCK_DGRAM, 0);
    BOOL exclusive = TRUE;
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons((u_short)atoi(argv[1]));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (holder == INVALID_SOCKET ||
        setsockopt(holder, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&exclusive, sizeof exclusive) != 0 ||
        bind(holder, (struct sockaddr*)&local, sizeof local) != 0) {
        printf("failed %d\n", WSAGetLastError());
        fflush(stdout);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
    closesocket(holder);
    WSACleanup();
    return 0;
}
