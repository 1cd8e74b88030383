// Enumeration of the present USB device interfaces through the device set-up
// interface, with the COM port name from each device's hardware registry key.
#include <atomic>
#include <cstring>

#include "platform/win32/win32_platform.h"

#include <setupapi.h>

namespace platform {
namespace {

// GUID_DEVINTERFACE_USB_DEVICE, the standard class of USB device interfaces.
constexpr GUID kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// The detail record's fixed part, which its size field must hold: 8 bytes in
// a 64-bit process, 5 in a 32-bit one (the header packs it to 1 byte there).
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == (sizeof(void*) == 8 ? 8 : 5),
              "unexpected size of the interface detail record's fixed part");

constexpr DWORD kPortNameBytes = 10;  // at most 9 characters and a NUL

// Reads "PortName" of the device's hardware key into `name` (11 bytes).
// False when the value is missing, not a string, empty or over 9 characters.
bool read_port_name(HDEVINFO set, SP_DEVINFO_DATA* device, char* name) {
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE || key == nullptr) return false;
    DWORD type = 0;
    DWORD size = kPortNameBytes;
    std::memset(name, 0, kPortNameBytes + 1);
    const LONG status = RegQueryValueExA(key, "PortName", nullptr, &type,
                                         reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return false;
    name[kPortNameBytes] = '\0';
    const std::size_t length = std::strlen(name);
    return length > 0 && length <= kPortNameBytes - 1;
}

}  // namespace

namespace {
std::atomic<EnumerationHook> g_enumeration_hook{nullptr};
}  // namespace

void set_enumeration_hook(EnumerationHook hook) { g_enumeration_hook.store(hook); }

bool enumerate_candidates(VisitCandidate visit, void* context) {
    if (visit == nullptr) return false;
    if (const EnumerationHook hook = g_enumeration_hook.load()) return hook(visit, context);
    HDEVINFO set = SetupDiGetClassDevsA(&kUsbDeviceInterface, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    HANDLE heap = GetProcessHeap();

    for (DWORD member = 0;; ++member) {
        SP_DEVICE_INTERFACE_DATA interface_data{};
        interface_data.cbSize = sizeof interface_data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbDeviceInterface, member,
                                         &interface_data)) {
            break;  // ERROR_NO_MORE_ITEMS past the last member; any other error ends it too
        }

        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &interface_data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(
            HeapAlloc(heap, HEAP_ZERO_MEMORY, required));
        if (detail == nullptr) continue;
        // The size field holds the size of the record's fixed part, not the
        // size of the buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (SetupDiGetDeviceInterfaceDetailA(set, &interface_data, detail, required, nullptr,
                                             &device)) {
            // The path is terminated inside the buffer (zero-filled).
            reinterpret_cast<char*>(detail)[required - 1] = '\0';
            char port_name[kPortNameBytes + 1];
            if (read_port_name(set, &device, port_name)) visit(detail->DevicePath, port_name, context);
        }
        HeapFree(heap, 0, detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

}  // namespace platform
