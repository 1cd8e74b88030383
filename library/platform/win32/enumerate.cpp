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

// Room for a longer name than a port may have (9 characters), so that the
// caller sees and reports one that is too long.
constexpr DWORD kPortNameBytes = 64;

// Owners of the set-up interface's handles: each is released on every path.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet() {
        if (valid()) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

class RegistryKey {
public:
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey() {
        if (valid()) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    bool valid() const { return key_ != INVALID_HANDLE_VALUE && key_ != nullptr; }
    HKEY get() const { return key_; }

private:
    HKEY key_;
};

// A zero-filled block of the process heap.
class HeapBlock {
public:
    explicit HeapBlock(DWORD size) : heap_(GetProcessHeap()), data_(HeapAlloc(heap_, HEAP_ZERO_MEMORY, size)) {}
    ~HeapBlock() {
        if (data_ != nullptr) HeapFree(heap_, 0, data_);
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    void* get() const { return data_; }

private:
    HANDLE heap_;
    void* data_;
};

// Reads "PortName" of the device's hardware key into `name` (kPortNameBytes
// + 1 bytes). False when the value is missing, not a string, empty or longer
// than the buffer.
bool read_port_name(HDEVINFO set, SP_DEVINFO_DATA* device, char* name) {
    const RegistryKey key(SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    if (!key.valid()) return false;
    DWORD type = 0;
    DWORD size = kPortNameBytes;
    std::memset(name, 0, kPortNameBytes + 1);
    const LONG status = RegQueryValueExA(key.get(), "PortName", nullptr, &type,
                                         reinterpret_cast<BYTE*>(name), &size);
    if (status != ERROR_SUCCESS || type != REG_SZ) return false;
    name[kPortNameBytes] = '\0';
    const std::size_t length = std::strlen(name);
    return length > 0 && length <= kPortNameBytes - 1;
}

}  // namespace

namespace {
using EnumerationHook = bool (*)(VisitCandidate visit, void* context);
std::atomic<EnumerationHook> g_enumeration_hook{nullptr};
}  // namespace

void set_enumeration_hook(bool (*hook)(VisitCandidate visit, void* context)) { g_enumeration_hook.store(hook); }

bool enumerate_candidates(VisitCandidate visit, void* context) {
    if (visit == nullptr) return false;
    if (const EnumerationHook hook = g_enumeration_hook.load()) return hook(visit, context);
    const DeviceInfoSet devices(SetupDiGetClassDevsA(&kUsbDeviceInterface, nullptr, nullptr,
                                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!devices.valid()) return false;
    HDEVINFO set = devices.get();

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
        const HeapBlock block(required);
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.get());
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
    }
    return true;
}

}  // namespace platform
