// Skein-256-256 (version 1.1): Threefish-256, UBI chaining and the keyed
// set-up and finishing operations the device protocol uses. No allocation;
// all work happens in the caller's state and buffers.
#include <cstring>

#include "security/skein256.h"
#include "security/wipe.h"
#include "security/threefish256.h"

namespace {

constexpr std::uint32_t kOutputBits = 256;
constexpr std::size_t kBlockBytes = 32;
// The 12-byte serial followed by the 32-byte key, as keyed_context_init lays them out.
constexpr std::size_t kKeyBytes44 = 44;

// Begins a new UBI stage: the byte position returns to 0 and anything still buffered is dropped.
// The chain is left alone, because the result of one stage is the key of the next.
void start_type(Skein256State* state, std::uint64_t type, bool final_block) {
    state->tweak[0] = 0;
    state->tweak[1] = kSkeinFirst | (type << 56) | (final_block ? kSkeinFinal : 0);
    state->buffered = 0;
}

// Processes the buffer as the last block of the current UBI input.
void finish_buffer(Skein256State* state) {
    state->tweak[1] |= kSkeinFinal;
    if (state->buffered < kBlockBytes) {
        std::memset(state->buffer + state->buffered, 0, kBlockBytes - state->buffered);
    }
    // The count passed is the number of real bytes, without the zero fill. For the key's last 12
    // bytes the position goes from 32 to 44, so padded data differs from data that really ends in
    // zeros.
    skein256_process_blocks(state, state->buffer, 1, state->buffered);
}

}  // namespace

void threefish256_encrypt(const std::uint64_t key[4], const std::uint64_t tweak[2],
                          const std::uint64_t plain[4], std::uint64_t cipher[4]) {
    threefish256_encrypt_with<kThreefishV11>(key, tweak, plain, cipher);
}

void skein256_process_blocks(Skein256State* state, const unsigned char* blocks,
                             std::size_t block_count, std::uint32_t byte_count) {
    ubi256_process_blocks_with<kThreefishV11>(state, blocks, block_count, byte_count);
}

int skein256_init_keyed(Skein256State* state, const unsigned char* key44) {
    state->output_bits = kOutputBits;
    state->chain[0] = state->chain[1] = state->chain[2] = state->chain[3] = 0;

    // Key: one whole block, then 12 bytes finished as the final KEY block.
    start_type(state, kSkeinTypeKey, false);
    // Processes bytes 0..31 and leaves the last 12 in the buffer for finish_buffer.
    skein256_update(state, key44, kKeyBytes44);
    finish_buffer(state);

    // Configuration block, built in the buffer (which also overwrites the
    // key bytes that were left there).
    start_type(state, kSkeinTypeCfg, true);
    unsigned char* cfg = state->buffer;
    std::memset(cfg, 0, kBlockBytes);
    cfg[0] = 'S';
    cfg[1] = 'H';
    cfg[2] = 'A';
    cfg[3] = '3';
    cfg[4] = 1;  // version 1, 16-bit little-endian
    // Output length in bits, at bytes 8..15: 256 is stored as 0 in cfg[8] and 1 in cfg[9].
    threefish_detail::store_le64(cfg + 8, kOutputBits);
    skein256_process_blocks(state, cfg, 1, kBlockBytes);

    // Leaves the state ready for an unpersonalised message. keyed_context_init replaces this tweak
    // with its own stage and builds on the chain.
    start_type(state, kSkeinTypeMsg, false);
    return 0;
}

int skein256_update(Skein256State* state, const unsigned char* message, std::size_t length) {
    // Strictly greater: a block that is exactly full stays buffered, because it may be the last
    // one and would then need the FINAL flag, which only finish_buffer sets.
    if (state->buffered + length > kBlockBytes) {
        if (state->buffered != 0) {
            const std::size_t fill = kBlockBytes - state->buffered;
            if (fill != 0) {
                std::memcpy(state->buffer + state->buffered, message, fill);
                message += fill;
                length -= fill;
            }
            skein256_process_blocks(state, state->buffer, 1, kBlockBytes);
            state->buffered = 0;
        }
        if (length > kBlockBytes) {
            // The - 1 holds back the final block even when the length divides evenly: 64 bytes
            // give 1 block processed and 32 kept, 65 give 2 and 1.
            const std::size_t blocks = (length - 1) / kBlockBytes;
            skein256_process_blocks(state, message, blocks, kBlockBytes);
            message += blocks * kBlockBytes;
            length -= blocks * kBlockBytes;
        }
    }
    if (length != 0) {
        std::memcpy(state->buffer + state->buffered, message, length);
        state->buffered += static_cast<std::uint32_t>(length);
    }
    return 0;
}

int skein256_final(Skein256State* state, unsigned char* out32) {
    finish_buffer(state);

    std::memset(state->buffer, 0, kBlockBytes);
    std::uint64_t saved[4];
    // Each output block must start from the chain as the message left it, so it is saved here and
    // restored after each pass. With 256 output bits there is a single pass.
    std::memcpy(saved, state->chain, sizeof saved);
    const std::size_t output_bytes = (state->output_bits + 7) / 8;
    for (std::size_t i = 0; kBlockBytes * i < output_bytes; ++i) {
        threefish_detail::store_le64(state->buffer, static_cast<std::uint64_t>(i));
        start_type(state, kSkeinTypeOut, true);
        // The input is the 8-byte block counter, so the position counts 8 although the whole
        // zero-filled block is processed.
        skein256_process_blocks(state, state->buffer, 1, 8);
        const std::size_t remaining = output_bytes - kBlockBytes * i;
        const std::size_t n = remaining < kBlockBytes ? remaining : kBlockBytes;
        unsigned char words[kBlockBytes];
        for (int w = 0; w < 4; ++w) {
            threefish_detail::store_le64(words + 8 * w, state->chain[w]);
        }
        std::memcpy(out32 + kBlockBytes * i, words, n);
        secure_wipe(words, sizeof words);
        std::memcpy(state->chain, saved, sizeof saved);
    }
    secure_wipe(saved, sizeof saved);
    return 0;
}

// Ends the message like skein256_final but returns the chaining value itself, without the output
// stage, so the two give different results for the same input.
int skein256_final_chain(Skein256State* state, unsigned char* out32) {
    finish_buffer(state);
    for (int w = 0; w < 4; ++w) {
        threefish_detail::store_le64(out32 + 8 * w, state->chain[w]);
    }
    return 0;
}
