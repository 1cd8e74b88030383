// The replay test; see health_replay.h (the per-block path is there).
#include "core/health_replay.h"

#include "security/security.h"

void ReplayHistory::end_stream() {
    next_probe_ = 0;
    secure_wipe(&previous_word_, sizeof previous_word_);
}

void ReplayHistory::wipe() {
    stores_ = 0;
    next_probe_ = 0;
    secure_wipe(buckets_, sizeof buckets_);
    secure_wipe(entries_, sizeof entries_);
    secure_wipe(&previous_word_, sizeof previous_word_);
}
