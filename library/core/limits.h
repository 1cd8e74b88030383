// The device link's fixed limits and time constants.
#ifndef VORNAK_DEVICE_LIMITS_H
#define VORNAK_DEVICE_LIMITS_H

#include <cstdint>

// The device limit, the one table of it: the slots of a connection (and of
// the status), the key list's entries, the mix's largest minimum; the
// messages that quote it format this constant.
constexpr int kMaxDevices = 20;
constexpr int kMaxKeyListEntries = kMaxDevices;
// A frame wait examines 49 frames; the 50th is echoed, not examined.
constexpr int kFrameWaitReads = 50;
constexpr int kSequenceLimit = 4096;
constexpr int kMaxPortNameLength = 9;
// A streaming device that sends nothing for this many read time limits is
// reset and connected again.
constexpr int kSilenceLimits = 5;
// So many frames in a row that fail the check (after resynchronisation) make
// the device reset and connect again.
constexpr int kRejectedInARowLimit = 50;
// A device that its health monitor has quarantined is tried again this often.
constexpr int kQuarantineRetryMs = 60000;
// A lost port is looked for, and new devices are looked for, this often.
constexpr int kScanIntervalMs = 1000;
// The pause between the two break characters of a reset.
constexpr int kResetPauseMs = 10;

#endif
