// The library's global state that several files share: one set per process,
// zero at load.
#include "byte_source.h"
#include "device/key_list.h"
#include "fork_guard.h"
#include "pool.h"
#include "settings.h"

FILE* vnak_log_fptr = nullptr;
FILE* vnak_dat_fptr = nullptr;

const char kKeyListFileName[] = "vnak_list.txt";

KeyList g_key_list;
Settings g_settings;
EntropyPool g_pool;

int vnak_get_bytes_available() {
    fork_guard_check();
    return byte_source().bytes_available();
}
