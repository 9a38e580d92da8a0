/* For the Windows tier only, never shipped: holds a name in Windows' object
 * namespace as a program that is not Pellwick might, with an event, so that
 * a Pellwick whose board claim has that name cannot make its mutex.
 *
 *   claim_squatter.exe NAME
 *
 * Prints "holding NAME" once the event is made (or "cannot make NAME: error
 * N" and exits 1), then waits until it is killed; the name goes with it. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: claim_squatter NAME\n");
        return 2;
    }
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, argv[1]);
    if (event == NULL) {
        printf("cannot make %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    printf("holding %s\n", argv[1]);
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
