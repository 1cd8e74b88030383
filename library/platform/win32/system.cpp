// Threads, sleeping, the UTC clock and the runtime's cryptographic generator
// (rand_s) on Win32.
#define _CRT_RAND_S
#include <cstdlib>
#include <stdlib.h>

#include <atomic>

#include "platform/win32/win32_platform.h"

namespace platform {
namespace {

// Entry and argument travel to the new thread through a small fixed table:
// the thread copies its slot and frees it at once, so nothing is allocated.
struct StartSlot {
    std::atomic<int> busy;
    ThreadEntry entry;
    void* argument;
};
constexpr int kStartSlots = 8;
StartSlot start_slots[kStartSlots];

DWORD WINAPI thread_main(LPVOID raw) {
    StartSlot* slot = static_cast<StartSlot*>(raw);
    const ThreadEntry entry = slot->entry;
    void* argument = slot->argument;
    slot->busy.store(0, std::memory_order_release);
    return entry(argument);
}

// RtlGenRandom, advapi32's export SystemFunction036: the source behind
// rand_s, asked directly when rand_s itself reports a failure.
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

bool system_random(void* out, ULONG count) {
    static std::atomic<RtlGenRandomFn> function{nullptr};
    RtlGenRandomFn fn = function.load();
    if (fn == nullptr) {
        HMODULE advapi = GetModuleHandleA("advapi32.dll");
        if (advapi == nullptr) advapi = LoadLibraryA("advapi32.dll");
        if (advapi == nullptr) return false;
        fn = reinterpret_cast<RtlGenRandomFn>(
            reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
        if (fn == nullptr) return false;
        function.store(fn);
    }
    return fn(out, count) != 0;
}

// One 32-bit value from rand_s. A failing generator must not hand out a
// predictable value: the system source is asked instead; false when neither
// gave one.
bool secure_u32(unsigned int& value) {
    if (rand_s(&value) == 0) return true;
    return system_random(&value, sizeof value);
}

using RandomFillHook = bool (*)(unsigned char* out, std::size_t count);
std::atomic<RandomFillHook> g_random_fill_hook{nullptr};

}  // namespace

void* start_thread(ThreadEntry entry, void* argument) {
    if (entry == nullptr) return nullptr;
    for (;;) {
        for (StartSlot& slot : start_slots) {
            int expected = 0;
            if (!slot.busy.compare_exchange_strong(expected, 1, std::memory_order_acquire))
                continue;
            slot.entry = entry;
            slot.argument = argument;
            HANDLE thread = CreateThread(nullptr, 0, thread_main, &slot, 0, nullptr);
            if (thread == nullptr) slot.busy.store(0, std::memory_order_release);
            return thread;
        }
        Sleep(1);  // every slot is in use by a thread that is just starting
    }
}

void join_thread(void* thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
    CloseHandle(static_cast<HANDLE>(thread));
}

void sleep_ms(unsigned int milliseconds) { Sleep(milliseconds); }

std::int64_t monotonic_ms() { return static_cast<std::int64_t>(GetTickCount64()); }

UtcTime utc_now() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return UtcTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

bool random_u32(std::uint32_t* value) {
    unsigned int drawn = 0;
    const bool ok = secure_u32(drawn);
    *value = ok ? drawn : 0u;
    return ok;
}

void set_random_fill_hook(bool (*hook)(unsigned char* out, std::size_t count)) { g_random_fill_hook.store(hook); }

bool random_fill(unsigned char* out, std::size_t count) {
    if (out == nullptr) return count == 0;
    if (const RandomFillHook hook = g_random_fill_hook.load(std::memory_order_relaxed)) {
        return hook(out, count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        unsigned int value = 0;
        if (!secure_u32(value)) return false;
        out[i] = static_cast<unsigned char>(value & 0xFFu);
    }
    return true;
}

}  // namespace platform
