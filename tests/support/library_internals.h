// Every internal layer of the library, for the unit tests and fuzzers that
// exercise them directly.
#ifndef VORNAK_TEST_LIBRARY_INTERNALS_H
#define VORNAK_TEST_LIBRARY_INTERNALS_H

#include "device/device.h"
#include "diagnostics.h"
#include "library_hooks.h"
#include "platform/platform.h"
#include "pool.h"
#include "security/security.h"
#include "settings.h"
#include "status.h"
#include "vornak.h"

#endif
