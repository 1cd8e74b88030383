// The device family's constants and the keyed Skein contexts of its roles.
#ifndef VORNAK_SECURITY_KEYED_CONTEXT_H
#define VORNAK_SECURITY_KEYED_CONTEXT_H

#include "security/skein256.h"

constexpr int kSerialBytes = 12;
constexpr int kKeyBytes = 32;
constexpr int kPersonalisationBytes = 96;

extern const char kHardwareIdText[];  // "vid_f0ad&pid_0b17"
extern const unsigned char kPersonalisationFrameMac[kPersonalisationBytes];
extern const unsigned char kPersonalisationLongTermRekeyMac[kPersonalisationBytes];
extern const unsigned char kPersonalisationLongTermRekey[kPersonalisationBytes];
extern const unsigned char kPersonalisationSessionRekey[kPersonalisationBytes];
extern const unsigned char kPersonalisationEntropy[kPersonalisationBytes];
// The built-in initial session key (the device family's fixed value).
extern const unsigned char kInitialSessionKeyDefault[kKeyBytes];

// Sets `state` up for one computation of a role: composite key serial||key,
// then the device's personalisation stage (two PERS blocks, never finished),
// then the start of the message. The composite key is assembled in a local
// buffer, so set-ups may run on several threads at once.
void keyed_context_init(Skein256State* state, const unsigned char* serial12,
                        const unsigned char* key32, const unsigned char* personalisation96);

#endif
