// The library's global state: one set per process, zero at load.
#include "vornak_internal.h"

FILE* vnak_log_fptr = nullptr;
FILE* vnak_dat_fptr = nullptr;

const char kKeyListFileName[] = "vnak_list.txt";

LibraryState g_state;
EntropyPool g_pool;

int vnak_get_bytes_available() {
    return g_pool.available.load();
}
