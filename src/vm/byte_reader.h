// Words in host order appended to a byte string and read back from one, as
// the parts of a session snapshot write and read them: a reader never goes
// past its end, and tells when the bytes run out.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "glk/glk.h"

inline void put_word(std::string &out, glui32 v) { out.append(reinterpret_cast<const char *>(&v), 4); }

inline void put_bytes(std::string &out, const void *bytes, size_t n) { out.append(static_cast<const char *>(bytes), n); }

struct ByteReader {
    const unsigned char *at;
    const unsigned char *end;
    bool word(glui32 &v)
    {
        if (end - at < 4)
            return false;
        std::memcpy(&v, at, 4);
        at += 4;
        return true;
    }
    const unsigned char *take(size_t n)
    {
        if (static_cast<size_t>(end - at) < n)
            return nullptr;
        const unsigned char *p = at;
        at += n;
        return p;
    }
};
