// The key list: the listed devices' serials and long-term keys, read from
// vnak_list.txt at every connect, with each entry's expected Serial Number
// Frame.
#ifndef VORNAK_DEVICE_KEY_LIST_H
#define VORNAK_DEVICE_KEY_LIST_H

#include "core/limits.h"
#include "security/wipe.h"

extern const char kKeyListFileName[];  // "vnak_list.txt"

struct KeyListEntry {
    char serial_text[20];
    char key_text[50];
    char expected_serial_frame[70];
};

struct KeyList {
    KeyListEntry entries[kMaxKeyListEntries];
    int count;
    ~KeyList() { wipe(); }
    // The key texts are secrets: wiped at disconnect and at unload.
    void wipe() {
        secure_wipe(entries, sizeof entries);
        count = 0;
    }
};

extern KeyList g_key_list;

// Reads vnak_list.txt of the current directory into g_key_list, with every
// entry's expected Serial Number Frame under the initial session key.
void load_key_list();
// Index of the first entry of `list` whose expected Serial Number Frame is
// `frame64`, or -1.
int match_key_list(const KeyList& list, const unsigned char* frame64);
inline int match_key_list(const unsigned char* frame64) { return match_key_list(g_key_list, frame64); }

#endif
