// The kernel feed's settings.
#include "feed_settings.h"

#include <cmath>
#include <cstdlib>

namespace toolkit {

// An empty string stops at the test of text[0], so text[1] is never read past its end; "10" fails
// on its second character.
bool parse_credit(const char* text, int& bits) {
    if (text == nullptr || text[0] < '0' || text[0] > '8' || text[1] != '\0') return false;
    bits = text[0] - '0';
    return true;
}

bool parse_reseed_interval(const char* text, double& seconds) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // strtod itself accepts "inf" and "nan"; "60s" fails because end stops at the s.
    if (*end != '\0' || !std::isfinite(value) || value <= 0 || value > 86400) return false;
    seconds = value;
    return true;
}

}  // namespace toolkit
