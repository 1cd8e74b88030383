// The security layer as a whole: base64 codec, Skein-256, SHA-256, keyed
// contexts with the device family's constants, the wire-frame layout and
// operations, and wiping. Pure functions over caller buffers; shared by the
// library and the emulator. Each part has a header of its own; this one takes
// them all.
#ifndef VORNAK_SECURITY_H
#define VORNAK_SECURITY_H

#include "security/base64.h"
#include "security/frame_layout.h"
#include "security/frames.h"
#include "security/keyed_context.h"
#include "security/sha256.h"
#include "security/skein256.h"
#include "security/wipe.h"

#endif
