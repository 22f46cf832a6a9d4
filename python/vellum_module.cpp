// The Python module "vellum": sessions of the C library (vellum.h) as
// Python objects.
//
//     vellum.Session(game, *, seed=0, width=0, height=0, file_root=None)
//
// game is a path (str or os.PathLike) or the bytes of a game file (bytes,
// bytearray, memoryview). Everything the library reports is text decoded
// from UTF-8. Two exceptions: vellum.Error, for every call the library
// refuses (with the library's message), and vellum.GameError, a subclass,
// for a game that cannot be opened or started (with the message the program
// prints after "Vellum fatal error: ").
//
// The game runs with the interpreter lock released, so sessions on threads
// run at once. One session is used by one thread at a time: a call on a
// session that another thread is using waits for it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vellum.h"

namespace py = pybind11;

namespace {

// The module's exception types, made when the module is imported.
PyObject *error_type = nullptr;
PyObject *game_error_type = nullptr;

[[noreturn]] void raise(PyObject *type, const std::string &message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

py::str decoded(const char *text, size_t length)
{
    PyObject *s = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace");
    if (!s)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str decoded(const char *text) { return decoded(text, std::strlen(text)); }

// A buffer's bytes, for the game's bytes and snapshots: anything that
// offers them in one contiguous piece (bytes, bytearray, memoryview, array).
// A strided or reversed view is refused: its bytes are not where its
// pointer and length would say.
struct Bytes {
    Py_buffer view{};
    explicit Bytes(const py::object &object)
    {
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            raise(PyExc_ValueError, "the buffer's bytes are not contiguous");
        }
    }
    ~Bytes() { PyBuffer_Release(&view); }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    const void *data() const { return view.buf; }
    size_t size() const { return static_cast<size_t>(view.len); }
};

// A str's text as UTF-8 (a str that cannot be, with lone surrogates, raises
// UnicodeEncodeError).
std::string utf8_of(const py::object &text)
{
    Py_ssize_t length = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
    if (!bytes)
        throw py::error_already_set();
    return std::string(bytes, static_cast<size_t>(length));
}

bool is_buffer(const py::object &object) { return PyObject_CheckBuffer(object.ptr()) != 0; }

uint32_t checked_value(const py::object &value, const char *name, uint32_t smallest, const char *what)
{
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        raise(PyExc_TypeError, std::string(name) + " must be an int");
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || (n != 0 && (n < smallest || n > 0xFFFFFFFFll)))
        raise(PyExc_ValueError, std::string(name) + " must be " + what + " (or 0 for the default): " +
                                    py::repr(value).cast<std::string>());
    return static_cast<uint32_t>(n);
}

class Session {
public:
    Session(const py::object &game, const py::object &seed, const py::object &width, const py::object &height,
            const py::object &file_root)
    {
        vellum_options options{};
        options.seed = checked_value(seed, "seed", 1, "from 1 to 4294967295");
        options.width = checked_value(width, "width", 8, "more than 7");
        options.height = checked_value(height, "height", 2, "more than 1");
        std::string root;
        if (!file_root.is_none()) {
            root = py::module_::import("os").attr("fsencode")(file_root).cast<std::string>();
            if (root.find('\0') != std::string::npos)
                raise(PyExc_ValueError, "file_root holds a NUL character");
            options.file_root = root.c_str();
        }
        char *error = nullptr;
        if (is_buffer(game)) {
            Bytes bytes(game);
            py::gil_scoped_release unlocked;
            session_ = vellum_open_bytes(bytes.data(), bytes.size(), &options, &error);
        } else {
            // A path: str, or anything os.fspath takes (bytes paths come
            // through os.fsencode; bytes themselves are a game).
            py::object path = py::module_::import("os").attr("fsencode")(game);
            std::string name = path.cast<std::string>();
            if (name.find('\0') != std::string::npos)
                raise(PyExc_ValueError, "the game's path holds a NUL character");
            py::gil_scoped_release unlocked;
            session_ = vellum_open(name.c_str(), &options, &error);
        }
        if (!session_) {
            if (!error)
                throw std::bad_alloc();
            std::string message = error;
            vellum_free(error);
            raise(game_error_type, message);
        }
    }

    ~Session() { vellum_close(session_); }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void close()
    {
        std::unique_lock<std::mutex> hold = lock();
        vellum_close(session_);
        session_ = nullptr;
    }

    bool closed() const { return session_ == nullptr; }

    py::str output()
    {
        std::unique_lock<std::mutex> hold = lock();
        return output_of(open_session());
    }

    py::object waiting()
    {
        std::unique_lock<std::mutex> hold = lock();
        switch (vellum_get_state(open_session())) {
        case VELLUM_WAITING_LINE:
            return py::str("line");
        case VELLUM_WAITING_KEY:
            return py::str("key");
        default:
            return py::none();
        }
    }

    py::object exit_status()
    {
        std::unique_lock<std::mutex> hold = lock();
        if (vellum_get_state(open_session()) != VELLUM_ENDED)
            return py::none();
        return py::int_(vellum_exit_status(session_));
    }

    py::object fatal_error()
    {
        std::unique_lock<std::mutex> hold = lock();
        if (vellum_get_state(open_session()) != VELLUM_ENDED)
            return py::none();
        const char *text = vellum_fatal_error(session_);
        return text ? py::object(decoded(text)) : py::object(py::none());
    }

    py::list errors()
    {
        std::unique_lock<std::mutex> hold = lock();
        vellum_session *s = open_session();
        py::list list;
        size_t count = vellum_error_count(s);
        for (size_t i = 0; i < count; i++) {
            const char *text = vellum_error_text(s, i);
            list.append(decoded(text ? text : ""));
        }
        return list;
    }

    // A line when the game waits for one; a key (one character, a key name
    // or a key code) when it waits for a key. Returns the text printed up
    // to the next wait.
    py::str send(const py::object &input)
    {
        std::unique_lock<std::mutex> hold = lock();
        vellum_session *s = open_session();
        int done;
        if (vellum_get_state(s) == VELLUM_WAITING_KEY) {
            uint32_t key = key_of(input);
            py::gil_scoped_release unlocked;
            done = vellum_send_key(s, key);
        } else {
            if (!py::isinstance<py::str>(input))
                raise(PyExc_TypeError, "a line must be a str");
            std::string line = utf8_of(input);
            py::gil_scoped_release unlocked;
            done = vellum_send_line(s, line.data(), line.size());
        }
        if (done != VELLUM_OK)
            raise(error_type, last_error(s));
        return output_of(s);
    }

    py::bytes snapshot()
    {
        std::unique_lock<std::mutex> hold = lock();
        vellum_session *s = open_session();
        void *bytes = nullptr;
        size_t length = 0;
        int done;
        {
            py::gil_scoped_release unlocked;
            done = vellum_snapshot(s, &bytes, &length);
        }
        if (done != VELLUM_OK)
            raise(error_type, last_error(s));
        py::bytes result;
        try {
            result = py::bytes(static_cast<const char *>(bytes), length);
        } catch (...) {
            vellum_free(bytes);
            throw;
        }
        vellum_free(bytes);
        return result;
    }

    void restore(const py::object &snapshot)
    {
        if (!is_buffer(snapshot))
            raise(PyExc_TypeError, "a snapshot is bytes");
        Bytes bytes(snapshot);
        std::unique_lock<std::mutex> hold = lock();
        vellum_session *s = open_session();
        int done;
        {
            py::gil_scoped_release unlocked;
            done = vellum_restore(s, bytes.data(), bytes.size());
        }
        if (done != VELLUM_OK)
            raise(error_type, last_error(s));
    }

private:
    vellum_session *session_ = nullptr;
    std::mutex busy_;

    // The session's lock, waited for without the interpreter's, which the
    // thread that holds the session may need before it lets go.
    std::unique_lock<std::mutex> lock()
    {
        std::unique_lock<std::mutex> hold(busy_, std::defer_lock);
        py::gil_scoped_release unlocked;
        hold.lock();
        return hold;
    }

    vellum_session *open_session() const
    {
        if (!session_)
            raise(error_type, "the session is closed");
        return session_;
    }

    static py::str output_of(vellum_session *s)
    {
        size_t length = 0;
        const char *text = vellum_output(s, &length);
        return decoded(text ? text : "", text ? length : 0);
    }

    static std::string last_error(vellum_session *s)
    {
        const char *text = vellum_last_error(s);
        return text ? text : "the library refused the call";
    }

    static uint32_t key_of(const py::object &input)
    {
        if (py::isinstance<py::int_>(input) && !py::isinstance<py::bool_>(input)) {
            int overflow = 0;
            long long code = PyLong_AsLongLongAndOverflow(input.ptr(), &overflow);
            // 0 is what key_code gives for a name that is no key.
            if (overflow || code <= 0 || code > 0xFFFFFFFFll)
                raise(error_type, "not a key code: " + py::repr(input).cast<std::string>());
            return static_cast<uint32_t>(code);
        }
        if (!py::isinstance<py::str>(input))
            raise(PyExc_TypeError, "a key must be a str (one character or a key name) or an int");
        std::string name = utf8_of(input);
        uint32_t key = name.find('\0') == std::string::npos ? vellum_key_code(name.c_str()) : 0;
        if (key == 0)
            raise(error_type, "not a key: " + py::repr(input).cast<std::string>());
        return key;
    }
};

}  // namespace

PYBIND11_MODULE(vellum, m)
{
    m.doc() = "Glulx games as values: sessions of the Vellum interpreter.";

    py::object error = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("vellum.Error", "A call the Vellum library refused; the message is the library's.",
                                  nullptr, nullptr));
    if (!error)
        throw py::error_already_set();
    py::object game_error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "vellum.GameError", "A game file that cannot be opened or started; the message is the interpreter's.",
        error.ptr(), nullptr));
    if (!game_error)
        throw py::error_already_set();
    m.attr("Error") = error;
    m.attr("GameError") = game_error;
    // The module keeps both alive for as long as the process runs.
    error_type = error.ptr();
    game_error_type = game_error.ptr();

    m.attr("version") = vellum_version();

    m.def(
        "key_code",
        [](const std::string &name) {
            return name.find('\0') == std::string::npos ? vellum_key_code(name.c_str()) : 0u;
        },
        py::arg("name"),
        "The key code of a key name (\"left\", \"return\", \"f1\", ...) or of one character; 0 for anything else.");

    py::class_<Session>(m, "Session", "One game running in this process.")
        .def(py::init<const py::object &, const py::object &, const py::object &, const py::object &,
                      const py::object &>(),
             py::arg("game"), py::kw_only(), py::arg("seed") = 0, py::arg("width") = 0, py::arg("height") = 0,
             py::arg("file_root") = py::none(),
             "Opens the game (a path, or the bytes of a game file) and runs it to its first wait or its end.")
        .def_property_readonly("output", &Session::output,
                               "The text the game printed before its wait (or its end).")
        .def_property_readonly("waiting", &Session::waiting,
                               "\"line\" or \"key\": what the game waits for; None once it has ended.")
        .def_property_readonly("exit_status", &Session::exit_status,
                               "After the end: 0 the game ended, 2 a fatal error; None before.")
        .def_property_readonly("error", &Session::fatal_error,
                               "After the end: the fatal error's message, or None.")
        .def_property_readonly("errors", &Session::errors,
                               "The library errors reported since the last wait.")
        .def_property_readonly("closed", &Session::closed)
        .def("send", &Session::send, py::arg("input"),
             "Sends a line (or, when a key is wanted, one character, a key name or a key code) and runs the "
             "game to its next wait; returns the text it printed.")
        .def("snapshot", &Session::snapshot, "The whole session while the game waits, as bytes.")
        .def("restore", &Session::restore, py::arg("snapshot"),
             "Puts a snapshot back: the session waits as it did when the snapshot was taken.")
        .def("close", &Session::close, "Closes the session; the game's open files are settled.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Session &self, const py::args &) {
            self.close();
            return false;
        });
}
