// A request rate limit per client address: each address may make `burst`
// requests at once, then one more every 60/`per_minute` seconds (a token
// bucket). The time is given by the caller, so that a test can step it.
// At most kMaxAddresses addresses are tracked; when that many have
// requested recently, a new address is refused until old ones have waited
// their buckets full again (then they are forgotten).
#ifndef VORNAKD_RATE_LIMIT_H
#define VORNAKD_RATE_LIMIT_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace vornakd {

class RateLimit {
public:
    static constexpr std::size_t kMaxAddresses = 4096;

    explicit RateLimit(int per_minute) : per_minute_(per_minute) {}
    // Whether `address` may make a request at `now_s` (seconds, any
    // origin, never going back); counts it when it may. When not,
    // `retry_after_s` is when it may again.
    bool admit(const std::string& address, double now_s, int& retry_after_s);

private:
    struct Bucket {
        double tokens;
        double at_s;
    };
    double refilled(const Bucket& bucket, double now_s) const;

    int per_minute_;
    std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
};

}  // namespace vornakd

#endif
