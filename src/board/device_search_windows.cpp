#include "device_search.h"

// hidapi's Windows backend enumerates through SetupAPI and cfgmgr32, which
// keep their own list of the devices: a device that goes away during the
// enumeration is just missing from it. So the search runs in place.

hid_device_info* device_search(unsigned short vendor_id, unsigned short product_id) {
    return hid_enumerate(vendor_id, product_id);
}

bool device_search_failed() { return false; }

void device_search_free(hid_device_info* devices) { hid_free_enumeration(devices); }
