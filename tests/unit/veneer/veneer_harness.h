// The compiled fixtures of the support-routine tests, their symbol lists,
// and single calls of a routine: through its native stand-in, or through
// its VM code, from a routine that quits when the call returns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"
#include "glk/glk.h"
#include "glk/library.h"
#include "test_session.h"
#include "vm/machine.h"
#include "vm/output.h"
#include "vm/veneer.h"

namespace veneertest {

// A fresh library of the console Glk library's around every test.

inline std::string fixture_path(const std::string &name)
{
    return std::string(VELLUM_SOURCE_DIR) + "/tests/unit/veneer/fixtures/" + name;
}

// The forms of the fixture game (see fixtures/build.sh).
inline const std::vector<std::string> &fixture_forms()
{
    static const std::vector<std::string> forms = {"veneer", "veneer-plain", "veneer-debug", "veneer-plain-debug",
                                                   "veneer-own"};
    return forms;
}

// A fixture's .symbols list: kind, then name, then value.
struct Symbols {
    std::map<std::string, std::map<std::string, glui32>> table;
    std::map<std::string, glui32> length; // of routines

    explicit Symbols(const std::string &form)
    {
        std::istringstream in(test_files::read_file(fixture_path(form + ".symbols")));
        std::string kind, name;
        long long value;
        while (in >> kind >> name >> value) {
            table[kind][name] = static_cast<glui32>(value);
            if (kind == "routine") {
                long long bytes;
                in >> bytes;
                length[name] = static_cast<glui32>(bytes);
            }
        }
    }
    bool has(const std::string &kind, const std::string &name) const
    {
        auto t = table.find(kind);
        return t != table.end() && t->second.count(name);
    }
    glui32 operator()(const std::string &kind, const std::string &name) const
    {
        if (!has(kind, name)) {
            ADD_FAILURE() << "no " << kind << " " << name;
            return 0;
        }
        return table.at(kind).at(name);
    }
};

// An image set up in this process, its start function entered but not run.
// Text printed through Glk goes to a memory stream.
class TestMachine {
public:
    std::vector<uint8_t> image;

    explicit TestMachine(std::vector<uint8_t> bytes) : image(std::move(bytes))
    {
        use_image_buffer(image.data(), static_cast<glui32>(image.size()));
        vm->stopped = false;
        prepare_machine();
        select_output_system(2, 0);
        text = glk_stream_open_memory(text_buffer, sizeof text_buffer, filemode_Write, 0);
        glk_stream_set_current(text);
    }
    explicit TestMachine(const std::string &fixture) : TestMachine(test_files::read_bytes(fixture_path(fixture))) {}
    ~TestMachine()
    {
        glk_stream_close(text, nullptr);
        release_machine();
        use_image_buffer(nullptr, 0);
    }

    // Characters printed so far.
    glui32 printed() const { return glk_stream_get_position(text); }

    // Leaves `room` bytes of stack above a call stub whose result is
    // pushed and which resumes at `resume`.
    void push_call_stub(glui32 resume, glui32 room)
    {
        vm->stack_ptr = vm->stack_size - 16 - room;
        vm->pc = resume;
        push_stub(3, 0);
    }

    // The routine's stand-in, called as a call from `resume` would.
    // Returns whether it did the work; *result its result.
    bool native_call(glui32 addr, const std::vector<glui32> &args, glui32 room, glui32 resume, glui32 *result)
    {
        NativeRoutine native = support_routine_at(addr);
        if (!native)
            return false;
        push_call_stub(resume, room);
        bool done = native(static_cast<glui32>(args.size()), args.data(), vm->stack_size - vm->stack_ptr, result);
        vm->stack_ptr -= 16;
        return done;
    }

    // The routine's own code, run by the VM with the stand-ins off, called
    // from the code at `resume`, which must quit.
    glui32 vm_call(glui32 addr, const std::vector<glui32> &args, glui32 room, glui32 resume)
    {
        push_call_stub(resume, room);
        bool was = vm->support_routines_enabled;
        vm->support_routines_enabled = false;
        begin_call(addr, static_cast<glui32>(args.size()), args.data());
        vm->stopped = false;
        run_loop();
        vm->support_routines_enabled = was;
        return stack_pop();
    }

private:
    char text_buffer[4096] = {};
    strid_t text = nullptr;
};

} // namespace veneertest
