// Whether a port belongs to the device family: the one match of the
// hardware-ID text ("vid_f0ad&pid_0b17") in the interface path that the
// platform's enumeration gives, for the connect's and the scan's candidates
// and for announced ports alike.
#ifndef VORNAK_DEVICE_FAMILY_H
#define VORNAK_DEVICE_FAMILY_H

#include <cstring>

#include "security/keyed_context.h"

inline bool is_family_port(const char* interface_path) {
    return interface_path != nullptr && std::strstr(interface_path, kHardwareIdText) != nullptr;
}

#endif
