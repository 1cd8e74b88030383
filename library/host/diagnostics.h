// Diagnostic streams: time-stamped log lines and the dump of decrypted
// blocks, written only while the host has set the stream pointer or a
// callback (vornak_c.h).
#ifndef VORNAK_DIAGNOSTICS_H
#define VORNAK_DIAGNOSTICS_H

#include "platform/platform.h"
#include "vornak.h"

// True while a log stream or a log callback is set.
bool log_enabled();
// "dd/mm/yyyy hh:mm:ss - " of `time`; without one, of the wall clock now.
void format_time_stamp(char* buffer28, const platform::UtcTime& time);
void format_time_stamp(char* buffer28);
// One log entry in printf form, written to the log stream and handed to the
// log callback, whichever are set.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void log_entry(const char* format, ...);
void log_message(const char* name, const char* message);
void log_frame(const char* name, const unsigned char* bytes, unsigned int count);
// The same under a stamp already made (format_time_stamp).
void log_stamped(const char* stamp, const char* name, const char* message);
void log_frame_stamped(const char* stamp, const char* name, const unsigned char* bytes, unsigned int count);
void dump_block(const unsigned char* block32);

#endif
