// The hot-plug watcher on Win32: CM_Register_Notification for arrivals and
// removals of COM-port device interfaces (GUID_DEVINTERFACE_COMPORT). The
// system calls back on a thread of its pool; the callback notes a rescan and
// sets the loop's wake-up event, and the loop takes the news after its wait.
// An interface path does not name the COM port, so every arrival is a rescan:
// the loop looks at its candidates again at once.
//
// CM_Register_Notification exists from Windows 8 on and is looked up at run
// time, so that the DLL loads where it is missing; there, and where the
// registration fails, watcher_start() returns false and the loop's scan is
// all there is.
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/win32/win32_platform.h"

#include <cfgmgr32.h>

namespace platform {
namespace {

// GUID_DEVINTERFACE_COMPORT, the class of COM-port device interfaces.
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

using RegisterFn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using UnregisterFn = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

std::mutex watcher_mutex;  // start and stop
HCMNOTIFICATION registration = nullptr;
UnregisterFn unregister_fn = nullptr;
std::atomic<int> pending_rescan{0};

DWORD CALLBACK on_notification(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA,
                               DWORD) {
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
        pending_rescan.store(1);
        wake();
    }
    return ERROR_SUCCESS;
}

template <typename Fn>
Fn cfgmgr32_function(const char* name) {
    HMODULE module = GetModuleHandleA("cfgmgr32.dll");
    if (module == nullptr) module = LoadLibraryA("cfgmgr32.dll");
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool watcher_start(const char* const*, int) {
    std::lock_guard<std::mutex> guard(watcher_mutex);
    if (registration != nullptr) return true;
    const auto register_fn = cfgmgr32_function<RegisterFn>("CM_Register_Notification");
    unregister_fn = cfgmgr32_function<UnregisterFn>("CM_Unregister_Notification");
    if (register_fn == nullptr || unregister_fn == nullptr) return false;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = kComPortInterface;
    pending_rescan.store(0);
    HCMNOTIFICATION handle = nullptr;
    if (register_fn(&filter, nullptr, on_notification, &handle) != CR_SUCCESS || handle == nullptr) return false;
    registration = handle;
    return true;
}

int watcher_take(PortChange* out, int max) {
    if (out == nullptr || max <= 0 || pending_rescan.exchange(0) == 0) return 0;
    out[0] = PortChange{};
    out[0].kind = PortChange::rescan;
    return 1;
}

void watcher_stop() {
    std::lock_guard<std::mutex> guard(watcher_mutex);
    // Waits for a callback that is running to return.
    if (registration != nullptr && unregister_fn != nullptr) unregister_fn(registration);
    registration = nullptr;
    pending_rescan.store(0);
}

}  // namespace platform
