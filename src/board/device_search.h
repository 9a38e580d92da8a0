// The board layer's search for devices: hidapi's enumeration, made so that a
// fault inside it cannot end the program. Used by board.cpp only; one
// implementation per platform (device_search_linux.cpp,
// device_search_windows.cpp).
//
// Why: Debian 12's hidapi (libhidapi-hidraw 0.13.1) dereferences a NULL
// uevent, and the process dies with SIGSEGV, when a matching device goes away
// while hid_enumerate walks the hidraw devices; the program searches while a
// board is being pulled out or plugged in. On Linux the enumeration runs in a
// short-lived child process, so such a crash is one search that found
// nothing. Windows' hidapi backend has no such fault and enumerates in place.
#pragma once

#include <hidapi.h>

/** @brief Every device with @p vendor_id and @p product_id, as
    hid_enumerate gives them, in its order.

    Every field of hidapi's hid_device_info is filled as hid_enumerate filled
    it (the strings copied; a string hidapi gave none for stays nullptr).
    When the enumeration fails in any way (hidapi crashed, the child process
    could not be made, it did not answer within a few seconds), nothing is
    found.

    @returns A list owned by the caller, to be freed with
             device_search_free (never with hid_free_enumeration); nullptr
             when no device was found.
*/
hid_device_info* device_search(unsigned short vendor_id, unsigned short product_id);

/** @brief Whether the last device_search failed.

    @returns true when the last call's enumeration did not complete (hidapi
             crashed, the child process could not be made, it did not answer
             within a few seconds): its empty list says nothing about the
             devices present. false after a search that completed, and before
             the first.
*/
bool device_search_failed();

/** @brief Free a list from device_search. nullptr does nothing. */
void device_search_free(hid_device_info* devices);
