// Files and captured output in tests: whole files read and written in
// binary, scratch directories, everything written to a temporary stream so
// far, and texts made into death-test patterns that match them literally.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_files {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the bytes as the whole file; false when it cannot be written.
inline bool write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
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
        write_file(full, bytes);
        files_.push_back(full);
        return full;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Everything written to the stream, from its start.
inline std::string stream_text(FILE *stream)
{
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    for (int c; (c = std::fgetc(stream)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

// Escapes a text for a death test's regular expression.
inline std::string literally(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// The file descriptors this process has open now.
inline int open_descriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            count++;
        closedir(dir);
    }
    return count;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> directory_names(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A write-only file that takes its first `room` bytes and then fails every
// write as a full disk does (ENOSPC). What it took is kept in `taken`.
struct FullDisk {
    size_t room;
    std::string taken;
};

inline FILE *open_full_disk(FullDisk &disk)
{
    cookie_io_functions_t io = {};
    io.write = [](void *cookie, const char *buf, size_t size) -> ssize_t {
        FullDisk &d = *static_cast<FullDisk *>(cookie);
        size_t n = std::min(size, d.room - d.taken.size());
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        d.taken.append(buf, n);
        return static_cast<ssize_t>(n);
    };
    return fopencookie(&disk, "w", io);
}

}  // namespace test_files
