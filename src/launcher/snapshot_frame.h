// The frame around a session snapshot's payload: a magic word, the format,
// the byte order, the payload's length and a hash of the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr char snapshot_magic[4] = {'V', 'l', 'S', 'n'};
constexpr uint32_t snapshot_format = 1;
constexpr uint32_t byte_order_mark = 0x01020304;
// The frame's bytes: magic, format, byte order (4 each), length and hash (8 each).
constexpr size_t snapshot_header = 4 + 4 + 4 + 8 + 8;

inline uint64_t snapshot_hash(const unsigned char *p, size_t n)
{
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    for (; i < n; i++)
        h = (h ^ p[i]) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
}
