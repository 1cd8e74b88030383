// The kernel feed's settings as vornak_cat and vornakd take them from their
// command lines (--credit, --reseed-interval).
#ifndef VORNAK_TOOLKIT_FEED_SETTINGS_H
#define VORNAK_TOOLKIT_FEED_SETTINGS_H

namespace toolkit {

// Bits of entropy credited per byte fed to the kernel: one digit 0 to 8.
bool parse_credit(const char* text, int& bits);

// The reseed interval of the kernel feed: a number of seconds above 0, at
// most a day.
bool parse_reseed_interval(const char* text, double& seconds);

}  // namespace toolkit

#endif
