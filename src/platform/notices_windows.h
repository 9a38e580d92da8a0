// What the Windows device notices (notices_windows.cpp) match, for the
// Windows tier's test program (tests/windows/platform_cases.cpp) as well.
#pragma once

#include <cstddef>

/** @brief Whether a device interface's name, as a WM_DEVICECHANGE notice
    gives it (dbcc_name: "\\?\HID#VID_04D8&PID_F468#7&...#{4d1e55b2-...}"),
    holds "VID_vvvv&PID_pppp" of these ids, in any case: Windows gives the
    name as the driver made it, in capitals or not.

    @param name       The name; read up to its first NUL or @p length
                      characters, whichever comes first. Not kept.
    @param length     Characters of @p name that may be read.
    @param vendor_id  The ids, matched as four hexadecimal digits each.
    @param product_id
    @returns true when the name holds the ids; false otherwise, also for
             another device's ids or ids past @p length. */
bool device_interface_name_has_ids(const wchar_t* name, size_t length, unsigned short vendor_id,
                                   unsigned short product_id);
