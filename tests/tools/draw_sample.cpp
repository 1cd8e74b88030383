// draw_sample: connects to the devices listed in ./vnak_list.txt, waits until
// the pool holds enough device bytes and writes a sample to stdout.
//   draw_sample bytes N   N bytes from one vnak_get_bytes call
//   draw_sample bits N    N bytes packed from 8*N bits of vnak_get_bits
//                         (first bit drawn = least significant bit)
// All draws are device-only; exit code 1 when a draw is not served by the pool.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vornak.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "bytes") != 0 && std::strcmp(argv[1], "bits") != 0)) {
        std::fprintf(stderr, "usage: draw_sample bytes|bits COUNT\n");
        return 2;
    }
    const bool bits = std::strcmp(argv[1], "bits") == 0;
    const int count = std::atoi(argv[2]);
    if (count <= 0 || count > 131072) {
        std::fprintf(stderr, "COUNT must be 1..131072\n");
        return 2;
    }
    if (vnak_connect() < 1) {
        std::fprintf(stderr, "no device connected\n");
        return 1;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (vnak_get_bytes_available() < count) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::fprintf(stderr, "the pool did not fill\n");
            vnak_disconnect();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<unsigned char> sample(static_cast<size_t>(count));
    int from_device = 0;
    int result;
    if (bits) {
        std::vector<unsigned char> one_per_byte(static_cast<size_t>(count) * 8);
        result = vnak_get_bits(one_per_byte.data(), count * 8, 1, &from_device);
        for (size_t i = 0; i < one_per_byte.size(); ++i)
            sample[i / 8] = static_cast<unsigned char>(sample[i / 8] | (one_per_byte[i] << (i % 8)));
        result = result == count * 8 ? count : 0;
    } else {
        result = vnak_get_bytes(sample.data(), count, 1, &from_device);
    }
    vnak_disconnect();
    if (result != count || from_device != 1) {
        std::fprintf(stderr, "the draw was not served from the pool\n");
        return 1;
    }
    std::fwrite(sample.data(), 1, sample.size(), stdout);
    return 0;
}
