// Diagnostic streams: time-stamped log lines and the dump of decrypted
// blocks, written only while the host has set the stream pointer.
#ifndef VORNAK_DIAGNOSTICS_H
#define VORNAK_DIAGNOSTICS_H

#include "vornak.h"

void format_time_stamp(char* buffer28);
void log_message(const char* name, const char* message);
void log_frame(const char* name, const unsigned char* bytes, unsigned int count);
void dump_block(const unsigned char* block32);

#endif
