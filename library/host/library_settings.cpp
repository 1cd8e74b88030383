// The library's settings, read from the environment at every connect
// (library_settings.h).
#include "host/library_settings.h"

#include <cstdlib>

#include "core/log_records.h"
#include "host/link_outputs.h"

namespace {

// Connects are serialised (lifecycle.cpp): one ring serves them all.
LogRecords g_settings_log;

}  // namespace

void load_settings() {
    parse_settings(g_settings, [](const char* name) -> const char* { return std::getenv(name); }, g_settings_log);
    write_log_records(g_settings_log);
}
