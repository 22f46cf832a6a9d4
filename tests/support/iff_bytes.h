// IFF files for tests, as byte strings: chunks and forms with the lengths
// they state (their own, or any other for damaged files), and Blorb files
// with their resource index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iff_bytes {

inline void put_word(std::string &out, uint32_t value)
{
    out += static_cast<char>((value >> 24) & 0xFF);
    out += static_cast<char>((value >> 16) & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

inline std::string word(uint32_t value)
{
    std::string out;
    put_word(out, value);
    return out;
}

// A chunk: its type (four characters), the length of its data (or
// `stated`), the data, and a pad byte after data of odd length.
inline std::string chunk(const std::string &type, const std::string &data, long stated = -1)
{
    std::string out = type;
    put_word(out, stated < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(stated));
    out += data;
    if (data.size() % 2)
        out += '\0';
    return out;
}

// A FORM of the kind ("IFRS", "IFZS") around the chunks in `body`; its
// length counts the kind and the body (or is `stated`).
inline std::string form(const std::string &kind, const std::string &body, long stated = -1)
{
    std::string out = "FORM";
    put_word(out, stated < 0 ? static_cast<uint32_t>(4 + body.size()) : static_cast<uint32_t>(stated));
    return out + kind + body;
}

// One resource of a Blorb index: its usage ("Exec", "Data", ...), its
// number and where its chunk starts in the file.
struct Resource {
    std::string usage;
    uint32_t number;
    uint32_t start;
};

// The resource index chunk (RIdx).
inline std::string resource_index(const std::vector<Resource> &entries)
{
    std::string data;
    put_word(data, static_cast<uint32_t>(entries.size()));
    for (const Resource &e : entries) {
        data += e.usage;
        put_word(data, e.number);
        put_word(data, e.start);
    }
    return chunk("RIdx", data);
}

struct Chunk {
    std::string type;  // four characters
    std::string data;
};

struct IndexEntry {
    std::string usage;   // four characters, e.g. "Exec"
    uint32_t number;
    size_t chunk;        // position in the chunk list
};

// A Blorb file: a resource index first (when `with_index`), then the chunks
// in order, each padded to an even length.
inline std::string blorb(const std::vector<Chunk> &chunks, const std::vector<IndexEntry> &index,
                         bool with_index = true)
{
    std::vector<uint32_t> positions;
    uint32_t pos = 12 + (with_index ? 12 + 12 * static_cast<uint32_t>(index.size()) : 0);
    for (const Chunk &c : chunks) {
        positions.push_back(pos);
        pos += 8 + static_cast<uint32_t>(c.data.size() + c.data.size() % 2);
    }
    std::string body;
    if (with_index) {
        std::vector<Resource> resources;
        for (const IndexEntry &e : index)
            resources.push_back({e.usage, e.number, positions.at(e.chunk)});
        body += resource_index(resources);
    }
    for (const Chunk &c : chunks)
        body += chunk(c.type, c.data);
    return form("IFRS", body);
}

}  // namespace iff_bytes
