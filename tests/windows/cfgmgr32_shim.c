/* A cfgmgr32.dll for the Wine tier only (tests/windows/hid-check), never
 * shipped: Wine 8's cfgmgr32 has no CM_Get_Device_Interface_PropertyW, and
 * its two device-interface list calls are stubs, so hidapi's Windows backend
 * cannot start or enumerate under Wine. Placed beside pellwick.exe and chosen
 * with WINEDLLOVERRIDES="cfgmgr32=n,b", this one answers those three calls
 * over SetupAPI and forwards the three others hidapi uses to SetupAPI, where
 * Wine's own cfgmgr32 sends them too (cfgmgr32_shim.def).
 *
 * Only what hidapi asks is answered: the present interfaces of a class, all
 * devices (no device id), and no interface property at all. */
/* This file defines the calls that cfgmgr32.h declares as imports. */
#define _CFGMGR32_
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

/* The present interfaces of the class as one list of paths, each ended by a
 * zero, the list by one more; *length gets its size in characters. With a
 * buffer, the list is written when it fits. */
static CONFIGRET interface_list(const GUID* interface_class, WCHAR* buffer, ULONG buffer_length,
                                ULONG* length)
{
    HDEVINFO devices = SetupDiGetClassDevsW(interface_class, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devices == INVALID_HANDLE_VALUE)
        return CR_FAILURE;
    ULONG needed = 1; /* the list's last zero */
    CONFIGRET result = CR_SUCCESS;
    SP_DEVICE_INTERFACE_DATA entry;
    ZeroMemory(&entry, sizeof entry);
    entry.cbSize = sizeof entry;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(devices, NULL, interface_class, index, &entry); ++index) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(devices, &entry, NULL, 0, &size, NULL);
        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = size ? HeapAlloc(GetProcessHeap(), 0, size) : NULL;
        if (detail == NULL) {
            result = CR_FAILURE;
            break;
        }
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailW(devices, &entry, detail, size, NULL, NULL)) {
            ULONG path_length = lstrlenW(detail->DevicePath) + 1;
            if (buffer != NULL && needed - 1 + path_length < buffer_length)
                CopyMemory(buffer + needed - 1, detail->DevicePath, path_length * sizeof(WCHAR));
            needed += path_length;
        }
        HeapFree(GetProcessHeap(), 0, detail);
    }
    SetupDiDestroyDeviceInfoList(devices);
    if (result != CR_SUCCESS)
        return result;
    *length = needed;
    if (buffer == NULL)
        return CR_SUCCESS;
    if (needed > buffer_length)
        return CR_BUFFER_SMALL;
    buffer[needed - 1] = 0;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, DEVINSTID_W device_id,
                                                    ULONG flags)
{
    if (length == NULL || interface_class == NULL)
        return CR_INVALID_POINTER;
    if (device_id != NULL || flags != CM_GET_DEVICE_INTERFACE_LIST_PRESENT)
        return CR_CALL_NOT_IMPLEMENTED;
    return interface_list(interface_class, NULL, 0, length);
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID interface_class, DEVINSTID_W device_id, PZZWSTR buffer,
                                               ULONG buffer_length, ULONG flags)
{
    if (buffer == NULL || interface_class == NULL)
        return CR_INVALID_POINTER;
    if (device_id != NULL || flags != CM_GET_DEVICE_INTERFACE_LIST_PRESENT)
        return CR_CALL_NOT_IMPLEMENTED;
    ULONG length = 0;
    return interface_list(interface_class, buffer, buffer_length, &length);
}

/* hidapi then leaves the bus type and the interface number unset. */
CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR interface_path, const DEVPROPKEY* key, DEVPROPTYPE* type,
                                                   PBYTE buffer, PULONG size, ULONG flags)
{
    (void)interface_path, (void)key, (void)type, (void)buffer, (void)size, (void)flags;
    return CR_NO_SUCH_VALUE;
}
