// Set-up of one keyed Skein-256 computation for a device and a role: the
// composite key serial || role key, then the device's personalisation stage,
// which processes only the first two 32-byte blocks of the 96-byte text and
// is never finished, then the start of the message.
#include <cstring>

#include "security/keyed_context.h"
#include "security/wipe.h"

void keyed_context_init(Skein256State* state, const unsigned char* serial12,
                        const unsigned char* key32, const unsigned char* personalisation96) {
    // Composite key in a local buffer: set-ups on different threads do not
    // share anything, and the copy is wiped before returning.
    unsigned char composite[kSerialBytes + kKeyBytes];
    std::memcpy(composite, serial12, kSerialBytes);
    std::memcpy(composite + kSerialBytes, key32, kKeyBytes);
    skein256_init_keyed(state, composite);
    secure_wipe(composite, sizeof composite);

    // Personalisation: two PERS blocks of 32 bytes, FIRST on the first only,
    // FINAL on neither.
    state->tweak[0] = 0;
    state->tweak[1] = kSkeinFirst | (kSkeinTypePers << 56);
    state->buffered = 0;
    skein256_process_blocks(state, personalisation96, 2, 32);

    // Bytes 64..95 end up in the buffer uncounted; the message stage starts
    // with nothing buffered, so they never take part in a result.
    std::memcpy(state->buffer, personalisation96 + 64, 32);

    state->tweak[0] = 0;
    state->tweak[1] = kSkeinFirst | (kSkeinTypeMsg << 56);
    state->buffered = 0;
}
