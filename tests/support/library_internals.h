// Every internal layer of the library, for the unit tests and fuzzers that
// exercise them directly.
#ifndef VORNAK_TEST_LIBRARY_INTERNALS_H
#define VORNAK_TEST_LIBRARY_INTERNALS_H

#include "core/core.h"
#include "host/diagnostics.h"
#include "host/event_loop.h"
#include "host/key_list_file.h"
#include "host/library_settings.h"
#include "host/link_outputs.h"
#include "host/pool.h"
#include "host/status.h"
#include "library_hooks.h"
#include "platform/platform.h"
#include "security/security.h"
#include "vornak.h"

#endif
