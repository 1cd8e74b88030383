// Constants fixed by the Vornak device family: the hardware-ID text of its USB
// interfaces, the personalisation texts of the five keyed roles (each the text
// followed by blanks up to 96 bytes) and the initial session key under which a
// device tags its frames until its first session re-key.
#include "security/keyed_context.h"

const char kHardwareIdText[] = "vid_f0ad&pid_0b17";

// "20261222 vornak protocol 1 frame MAC", then blanks.
const unsigned char kPersonalisationFrameMac[kPersonalisationBytes] = {
    '2', '0', '2', '6', '1', '2', '2', '2', ' ', 'v', 'o', 'r', 'n', 'a', 'k', ' ',
    'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', ' ', '1', ' ', 'f', 'r', 'a', 'm', 'e',
    ' ', 'M', 'A', 'C', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
};

// "20261222 vornak protocol 1 long-term re-key MAC", then blanks.
const unsigned char kPersonalisationLongTermRekeyMac[kPersonalisationBytes] = {
    '2', '0', '2', '6', '1', '2', '2', '2', ' ', 'v', 'o', 'r', 'n', 'a', 'k', ' ',
    'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', ' ', '1', ' ', 'l', 'o', 'n', 'g', '-',
    't', 'e', 'r', 'm', ' ', 'r', 'e', '-', 'k', 'e', 'y', ' ', 'M', 'A', 'C', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
};

// "20261222 vornak protocol 1 long-term re-key", then blanks.
const unsigned char kPersonalisationLongTermRekey[kPersonalisationBytes] = {
    '2', '0', '2', '6', '1', '2', '2', '2', ' ', 'v', 'o', 'r', 'n', 'a', 'k', ' ',
    'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', ' ', '1', ' ', 'l', 'o', 'n', 'g', '-',
    't', 'e', 'r', 'm', ' ', 'r', 'e', '-', 'k', 'e', 'y', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
};

// "20261222 vornak protocol 1 session re-key", then blanks.
const unsigned char kPersonalisationSessionRekey[kPersonalisationBytes] = {
    '2', '0', '2', '6', '1', '2', '2', '2', ' ', 'v', 'o', 'r', 'n', 'a', 'k', ' ',
    'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', ' ', '1', ' ', 's', 'e', 's', 's', 'i',
    'o', 'n', ' ', 'r', 'e', '-', 'k', 'e', 'y', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
};

// "20261222 vornak protocol 1 entropy encryption", then blanks.
const unsigned char kPersonalisationEntropy[kPersonalisationBytes] = {
    '2', '0', '2', '6', '1', '2', '2', '2', ' ', 'v', 'o', 'r', 'n', 'a', 'k', ' ',
    'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', ' ', '1', ' ', 'e', 'n', 't', 'r', 'o',
    'p', 'y', ' ', 'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
};

// Base64 Fqs5dLXL3PT5DBAgHK5iRxKKNmeOP/sFnYBThPZERt4=
const unsigned char kInitialSessionKeyDefault[kKeyBytes] = {
    0x16, 0xab, 0x39, 0x74, 0xb5, 0xcb, 0xdc, 0xf4,
    0xf9, 0x0c, 0x10, 0x20, 0x1c, 0xae, 0x62, 0x47,
    0x12, 0x8a, 0x36, 0x67, 0x8e, 0x3f, 0xfb, 0x05,
    0x9d, 0x80, 0x53, 0x84, 0xf6, 0x44, 0x46, 0xde,
};
