// The library's settings: parse_settings (core/settings.h) of the
// environment at every connect. Nothing else in the library reads the
// environment.
#ifndef VORNAK_LIBRARY_SETTINGS_H
#define VORNAK_LIBRARY_SETTINGS_H

#include "core/settings.h"

extern Settings g_settings;

// parse_settings of the environment into g_settings, its log lines in the
// library's log (lifecycle.cpp, at every connect).
void load_settings();

inline int read_time_limit_ms() {
    return g_settings.read_timeout_ms > 0 ? g_settings.read_timeout_ms : kDefaultReadTimeoutMs;
}

#endif
