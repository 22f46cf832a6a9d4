// A fixture for the console library: each test has a library of its own,
// whose standard output and standard input are temporary files, in a
// scratch directory as the working directory; the library and every object
// a test leaves in it are freed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_files.h"
#include "glk/blorb.h"
#include "glk/library.h"

// What the bridge's hooks saw, in order.
struct HookCall {
    std::string what;  // "register", "unregister", "retain", "unretain"
    void *object;
    glui32 number;     // class, or array length
    std::string typecode;
};

inline std::vector<HookCall> hook_calls;
inline int hook_serial = 0;

inline DispatchRock test_register(void *object, glui32 objclass) {
    hook_calls.push_back({"register", object, objclass, ""});
    DispatchRock rock;
    rock.num = static_cast<glui32>(++hook_serial);
    return rock;
}
inline void test_unregister(void *object, glui32 objclass, DispatchRock) {
    hook_calls.push_back({"unregister", object, objclass, ""});
}
inline DispatchRock test_retain(void *array, glui32 len, const char *typecode) {
    hook_calls.push_back({"retain", array, len, typecode});
    DispatchRock rock;
    rock.num = 0xA11;
    return rock;
}
inline void test_unretain(void *array, glui32 len, const char *typecode, DispatchRock) {
    hook_calls.push_back({"unretain", array, len, typecode});
}

class GlkTest : public ::testing::Test {
protected:
    void SetUp() override {
        tallow = glk_library_new();
        ASSERT_NE(tallow, nullptr);
        out_ = tmpfile();
        in_ = tmpfile();
        tallow->glk_output = out_;
        tallow->glk_input = in_;
        char tmpl[] = "/tmp/vellum-glk-XXXXXX";
        dir_ = mkdtemp(tmpl);
        old_cwd_ = getcwd(nullptr, 0);
        EXPECT_EQ(chdir(dir_.c_str()), 0);
        hook_calls.clear();
    }

    void TearDown() override {
        glk_library_delete(tallow);
        EXPECT_EQ(tallow, nullptr);
        fclose(out_);
        fclose(in_);
        EXPECT_EQ(chdir(old_cwd_), 0);
        free(old_cwd_);
        std::string cleanup = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cleanup.c_str()), 0);
    }

    // Everything written to standard output so far; the next call returns
    // only what came after.
    std::string output() {
        fflush(out_);
        std::string text;
        fseek(out_, static_cast<long>(read_so_far_), SEEK_SET);
        int c;
        while ((c = getc(out_)) != EOF)
            text += static_cast<char>(c);
        read_so_far_ += text.size();
        fseek(out_, 0, SEEK_END);
        return text;
    }

    // Replaces what standard input holds with the given bytes.
    void type(const std::string &bytes) {
        fclose(in_);
        in_ = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), in_);
        rewind(in_);
        tallow->glk_input = in_;
    }

    static std::string error_line(const std::string &message) {
        return "Glk library error: " + message + "\n";
    }

    static std::string file_contents(const std::string &path) { return test_files::read_file(path); }

    static void write_file(const std::string &path, const std::string &bytes) {
        ASSERT_TRUE(test_files::write_file(path, bytes)) << path;
    }

    winid_t open_window() { return glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 7); }

    FILE *out_ = nullptr;
    FILE *in_ = nullptr;
    size_t read_so_far_ = 0;
    std::string dir_;
    char *old_cwd_ = nullptr;
};
