// Builders for game files in tests: Blorb containers with chosen chunks, as
// byte strings, plus a scratch directory to write them into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace game_bytes {

inline void put_word(std::string &out, uint32_t value)
{
    out += static_cast<char>((value >> 24) & 0xFF);
    out += static_cast<char>((value >> 16) & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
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
    auto add_chunk = [&body](const std::string &type, const std::string &data) {
        body += type;
        put_word(body, static_cast<uint32_t>(data.size()));
        body += data;
        if (data.size() % 2)
            body += '\0';
    };
    if (with_index) {
        std::string idx;
        put_word(idx, static_cast<uint32_t>(index.size()));
        for (const IndexEntry &e : index) {
            idx += e.usage;
            put_word(idx, e.number);
            put_word(idx, positions.at(e.chunk));
        }
        add_chunk("RIdx", idx);
    }
    for (const Chunk &c : chunks)
        add_chunk(c.type, c.data);
    std::string out = "FORM";
    put_word(out, static_cast<uint32_t>(4 + body.size()));
    return out + "IFRS" + body;
}

// A fresh directory under the system's temporary directory, removed with
// its files when the object goes.
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/vellum-test-XXXXXX";
        if (char *made = mkdtemp(tmpl))
            path_ = made;
    }
    ~ScratchDir()
    {
        for (const std::string &f : files_)
            std::remove(f.c_str());
        if (!path_.empty())
            std::remove(path_.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // Writes the bytes to NAME in the directory and returns the full path.
    std::string write(const std::string &name, const std::string &bytes)
    {
        std::string full = path_ + "/" + name;
        if (FILE *f = std::fopen(full.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        files_.push_back(full);
        return full;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

}  // namespace game_bytes
