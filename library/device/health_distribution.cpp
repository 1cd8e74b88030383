// The distribution tests; see health_distribution.h.
#include "device/health_distribution.h"

#include "security/security.h"

void ByteDistribution::wipe() {
    in_half_ = 0;
    half_ = 0;
    other_half_full_ = false;
    secure_wipe(counts_, sizeof counts_);
}
