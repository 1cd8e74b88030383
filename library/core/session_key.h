// A device's session key and the keyed contexts prepared from it.
#ifndef VORNAK_DEVICE_SESSION_KEY_H
#define VORNAK_DEVICE_SESSION_KEY_H

#include "security/frames.h"

// The session key and the two keyed contexts prepared from it and the
// device's serial (frame MAC and entropy encryption roles): one set-up per
// key, a copy of the prepared state per frame. Wipes itself.
class SessionKey {
public:
    SessionKey() = default;
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    ~SessionKey() { wipe(); }

    void set(const unsigned char* serial12, const unsigned char* key32);
    void wipe();
    bool is_set() const { return set_; }
    const unsigned char* key() const { return key_; }
    // Prefix, line end and tag of a 64-byte frame under this key.
    bool check(const unsigned char* frame64) const;
    // The same check of an entropy frame, with its keystream (entropy
    // encryption role over the sub-code) in the same pass; zeros when invalid.
    bool check_entropy(const unsigned char* frame64, unsigned char* keystream32) const;

private:
    unsigned char key_[kKeyBytes] = {};
    Skein256State frame_mac_{};
    Skein256State entropy_{};
    bool set_ = false;
};

#endif
