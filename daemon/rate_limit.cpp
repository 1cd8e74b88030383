// The request rate limit per client address.
#include "rate_limit.h"

#include <cmath>

namespace vornakd {

// Grants requests from a token bucket per address, refilled by arithmetic when it is looked at and
// not by a timer. Under one lock, admit() finds or makes the bucket, brings it up to `now_s` and
// takes a token if a whole one is there. A bucket holds at most `per_minute_` tokens, which is
// also what a new address starts with.
double RateLimit::refilled(const Bucket& bucket, double now_s) const {
    const double tokens = bucket.tokens + (now_s - bucket.at_s) * per_minute_ / 60.0;
    return tokens > per_minute_ ? per_minute_ : tokens;
}

bool RateLimit::admit(const std::string& address, double now_s, int& retry_after_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    retry_after_s = 0;
    auto found = buckets_.find(address);
    if (found == buckets_.end()) {
        if (buckets_.size() >= kMaxAddresses) {
            for (auto it = buckets_.begin(); it != buckets_.end();) {
                // A full bucket equals a new one, so forgetting it changes nothing for its
                // address.
                it = refilled(it->second, now_s) >= per_minute_ ? buckets_.erase(it) : std::next(it);
            }
        }
        if (buckets_.size() >= kMaxAddresses) {
            retry_after_s = 60;
            return false;
        }
        found = buckets_.emplace(address, Bucket{static_cast<double>(per_minute_), now_s}).first;
    }
    Bucket& bucket = found->second;
    bucket.tokens = refilled(bucket, now_s);
    bucket.at_s = now_s;
    if (bucket.tokens < 1.0) {
        // At 30 a minute with 0.25 tokens left, 0.75 * 60 / 30 = 1.5 is rounded up to 2 s, so that
        // a whole token is there by then.
        retry_after_s = static_cast<int>(std::ceil((1.0 - bucket.tokens) * 60.0 / per_minute_));
        if (retry_after_s < 1) retry_after_s = 1;
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

}  // namespace vornakd
