// A device's session key and the two keyed contexts that depend on it.
//
// Every entropy frame is checked under the frame MAC role and decrypted under
// the entropy encryption role, both keyed with the device's serial and its
// session key. Their set-up (key, configuration and personalisation blocks)
// is the same for every frame until the key changes, so it is done once,
// when the key is set, and each frame starts from a copy of the prepared
// state: about 4 Threefish blocks per frame instead of 14. Since the key is
// only ever set through set(), the contexts can never be stale.
#include <cstring>

#include "core/session_key.h"

void SessionKey::set(const unsigned char* serial12, const unsigned char* key32) {
    if (key32 != key_) std::memcpy(key_, key32, kKeyBytes);
    keyed_context_init(&frame_mac_, serial12, key_, kPersonalisationFrameMac);
    keyed_context_init(&entropy_, serial12, key_, kPersonalisationEntropy);
    set_ = true;
}

void SessionKey::wipe() {
    secure_wipe(key_, sizeof key_);
    secure_wipe(&frame_mac_, sizeof frame_mac_);
    secure_wipe(&entropy_, sizeof entropy_);
    set_ = false;
}

bool SessionKey::check(const unsigned char* frame64) const {
    return set_ && frame_is_valid_prepared(frame_mac_, reinterpret_cast<const char*>(frame64));
}

bool SessionKey::check_entropy(const unsigned char* frame64, unsigned char* keystream32) const {
    if (!set_) {
        std::memset(keystream32, 0, 32);
        return false;
    }
    return entropy_frame_prepared(frame_mac_, entropy_, reinterpret_cast<const char*>(frame64),
                                  keystream32);
}
