// The key list: the listed devices' serials and long-term keys, with each
// entry's expected Serial Number Frame. The text is parsed here, piece by
// piece as it is read (the file itself is the host's: host/key_list_file.h);
// a line that gives no entry comes back as a problem to report.
#ifndef VORNAK_DEVICE_KEY_LIST_H
#define VORNAK_DEVICE_KEY_LIST_H

#include "core/limits.h"
#include "security/wipe.h"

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

// Why a line of the list gives no entry. Never a quote of the line: its key
// field is a secret, and a line with its fields swapped or run together
// carries key text anywhere.
struct KeyListProblem {
    int line_number = 0;
    char reason[48] = {};
};

// Fills a key list from the text of the list file, one piece at a time: a
// line with its "\n", or (a line longer than a piece may be) up to 99
// characters of one, each scanned as a line of its own and reported under
// the number of the line it belongs to. Every entry gets the Serial Number
// Frame its device sends after a reset under `initial_session_key`.
class KeyListParser {
public:
    static constexpr int kPieceBytes = 100;  // 99 characters and the NUL

    // Empties `list` (wiped) first.
    KeyListParser(KeyList& list, const unsigned char* initial_session_key32);
    // False when the piece is no comment and gives no entry: `problem` says why.
    bool take(const char* piece, KeyListProblem& problem);

private:
    KeyList& list_;
    const unsigned char* initial_session_key_;
    int next_line_number_ = 1;
};

// Index of the first entry of `list` whose expected Serial Number Frame is
// `frame64`, or -1.
int match_key_list(const KeyList& list, const unsigned char* frame64);

#endif
