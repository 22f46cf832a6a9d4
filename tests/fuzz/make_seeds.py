#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus into tests/fuzz/corpus.

    python3 make_seeds.py [VELLUM]

game   the Inform fixture games, the typed-input game and a few test images,
       bare and one inside Blorb
blorb  Blorb files: a game with text, binary and nested-form data resources,
       odd chunk lengths, no index, and the byte-level Blorb fixtures
save   saved games of the demo game at several points of play (made by
       running VELLUM, default build/vellum; skipped when it is missing)
input  a flag byte and typed lines, for the demo game and the typing game
glk    programs of Glk calls in the glk target's step format

The output is the same on every run but for the saved games, which hold the
game's random state. Rerun it after changing a target's input format or the
dispatch table, and commit the corpus.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import make_fixtures as fx  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    path = os.path.join(CORPUS, target, name)
    with open(path, "wb") as f:
        f.write(data)


def read(*parts):
    with open(os.path.join(ROOT, *parts), "rb") as f:
        return f.read()


def be16(value):
    return struct.pack(">H", value & 0xFFFF)


# ---------------------------------------------------------------------------
# game and blorb

def games():
    for name in ("hello", "echo", "quit", "size", "linebuf_rom"):
        write("game", name + ".ulx", read("tests", "fixtures", "inform", name + ".ulx"))
    write("game", "typing.ulx", read("tests", "fuzz", "typing.ulx"))
    write("game", "opcodes.ulx", read("tests", "unit", "vm", "fixtures", "opcodes.ulx"))
    write("game", "accel.ulx", read("tests", "unit", "vmsvc", "fixtures", "accel.ulx"))
    write("game", "state_ops.ulx", read("tests", "unit", "persist", "games", "state_ops.ulx"))
    write("game", "echo.gblorb", story_blorb(read("tests", "fixtures", "inform", "echo.ulx")))


def story_blorb(image):
    return fx.blorb([(b"GLUL", image),
                     (b"TEXT", "caf\u00e9 \u20ac\nsecond line\n".encode("utf-8")),
                     (b"BINA", bytes(range(0, 256, 5))),
                     (b"FORM", b"AIFF" + fx.chunk(b"COMM", b"\0" * 18)),
                     (b"TEXT", b"odd"),
                     (b"IFmd", b"<ifindex/>")],
                    index=[(b"Exec", 0, 0), (b"Data", 1, 1), (b"Data", 2, 2),
                           (b"Data", 3, 3), (b"Data", 7, 4)])


def blorbs():
    hello = read("tests", "fixtures", "inform", "hello.ulx")
    write("blorb", "story.gblorb", story_blorb(hello))
    write("blorb", "no-index.gblorb", fx.blorb([(b"GLUL", hello), (b"TEXT", b"x")]))
    write("blorb", "shared-chunk.gblorb",
          fx.blorb([(b"TEXT", b"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x80 tail")],
                   index=[(b"Data", 0, 0), (b"Data", 5, 0), (b"Pict", 1, 0)]))
    with tempfile.TemporaryDirectory() as tmp:
        fx.main(["make_fixtures.py", tmp])
        for name in sorted(os.listdir(tmp)):
            if name.endswith(".gblorb") or name.endswith(".blb"):
                shutil.copy(os.path.join(tmp, name), os.path.join(CORPUS, "blorb", name))


# ---------------------------------------------------------------------------
# save

SAVE_POINTS = {
    "start": ["save", "seed"],
    "door": ["search pot", "unlock door with key", "open door", "north", "save", "seed"],
    "lamp": ["search pot", "unlock door with key", "open door", "north", "take lamp",
             "turn on lamp", "north", "take pages", "undo", "save", "seed"],
}


def saves(vellum):
    if not os.path.exists(vellum):
        print("no %s: the save corpus is left as it is" % vellum)
        return
    demo = os.path.join(ROOT, "games", "demo.ulx")
    for name, lines in SAVE_POINTS.items():
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([vellum, "-q", demo], cwd=tmp, check=True, stdout=subprocess.DEVNULL,
                           input=("\n".join(lines + ["quit", "y"]) + "\n").encode())
            with open(os.path.join(tmp, "seed.glksave"), "rb") as f:
                write("save", name + ".glksave", f.read())


# ---------------------------------------------------------------------------
# input

def inputs():
    walkthrough = read("games", "demo-walkthrough.txt")
    write("input", "demo-walkthrough", b"\x04" + walkthrough)
    write("input", "demo-utf8", b"\x07" + "x caf\u00e9\nsave\nna\u00efve\nscript\nt\nlook\n"
          "unscript\nrestore\nna\u00efve\nundo\nquit\ny\n".encode("utf-8"))
    typing = ("a\n\u00e9\nhello there\nwide \u20ac and \U0001F600\n").encode("utf-8")
    write("input", "typing-latin1", b"\x00" + typing)
    write("input", "typing-utf8", b"\x03" + typing)
    write("input", "typing-malformed", b"\x01" + b"\x80x\n\xc3\n\xe2\x82\nok \xf8\x88\n\r\n" + b"y" * 300)


# ---------------------------------------------------------------------------
# glk

def dispatch_functions():
    text = open(os.path.join(ROOT, "src", "bridge", "dispatch_functions.inc")).read()
    rows = re.findall(r'GLK_FUNCTION\((0x[0-9A-Fa-f]+), (\w+), ("[^"]*"|nullptr)\)', text)
    return {name: (index, proto.strip('"') if proto != "nullptr" else None)
            for index, (number, name, proto) in enumerate(rows)}


FUNCTIONS = dispatch_functions()


def vm_argument_count(proto):
    """As the glk target counts them: an array takes two, the result none."""
    m = re.match(r"(\d+)", proto)
    count, pos = 0, m.end()
    for _ in range(int(m.group(1))):
        result = array = False
        while proto[pos] in "<>&+:#!":
            result = result or proto[pos] == ":"
            array = array or proto[pos] == "#"
            pos += 1
        if not result:
            count += 2 if array else 1
        if proto[pos] == "[":
            depth = 0
            while True:
                depth += {"[": 1, "]": -1}.get(proto[pos], 0)
                pos += 1
                if depth == 0:
                    break
        elif proto[pos] in "ICQ":
            pos += 2
        else:
            pos += 1
    return count


def call(name, *args):
    index, proto = FUNCTIONS[name]
    assert len(args) == vm_argument_count(proto), name
    return bytes([index]) + b"".join(args)


def byte(v): return bytes([0, v])
def word(v): return bytes([1]) + fx.be32(v)
def addr(v): return bytes([2]) + be16(v)
def obj(k): return bytes([3, k])
def zero(): return bytes([4])
def stack(): return bytes([5])
def prepared(k): return bytes([6, k])
def push(v): return bytes([0xF0]) + fx.be32(v)
def poke(at, data): return bytes([0xF1]) + be16(at) + bytes([len(data)]) + data


# Objects by the target's choice byte: the window first, then the streams
# newest first, then the file references newest first.
WINDOW, WINDOW_STREAM = 0, 1
OPEN_WINDOW = call("window_open", zero(), zero(), zero(), byte(3), byte(1)) + call("set_window", obj(WINDOW))


def glk_programs():
    write("glk", "window-text", b"\x00" + OPEN_WINDOW
          + call("put_string", prepared(0)) + call("put_string_uni", prepared(2))
          + call("put_char", byte(0xE9)) + call("put_char_uni", word(0x1F600))
          + call("put_buffer", addr(0x201), byte(8)) + call("set_style", byte(2))
          + call("window_get_size", obj(WINDOW), stack(), stack())
          + call("window_clear", obj(WINDOW)) + call("gestalt", byte(4), byte(0x20))
          + call("gestalt_ext", byte(1), byte(0), addr(0x1000), byte(3))
          + call("char_to_upper", byte(0xE9)) + call("window_iterate", zero(), stack()))
    write("glk", "line-and-char-input", b"\x01" + OPEN_WINDOW
          + call("request_line_event", obj(WINDOW), addr(0x1000), byte(40), byte(0))
          + call("put_string", prepared(0))
          + call("select", addr(0x2000)) + call("put_buffer", addr(0x1000), byte(5))
          + call("request_line_event_uni", obj(WINDOW), addr(0x1100), byte(20), byte(0))
          + call("cancel_line_event", obj(WINDOW), addr(0x2010))
          + call("request_line_event_uni", obj(WINDOW), addr(0x1100), byte(20), byte(0))
          + call("select", stack())
          + call("request_char_event_uni", obj(WINDOW)) + call("select", addr(0x2000))
          + call("request_char_event", obj(WINDOW)) + call("cancel_char_event", obj(WINDOW))
          + call("set_echo_line_event", obj(WINDOW), byte(0))
          + call("set_terminators_line_event", obj(WINDOW), addr(0x1200), byte(2)))
    write("glk", "memory-streams", b"\x00" + OPEN_WINDOW
          + call("stream_open_memory", addr(0x1000), byte(64), byte(1), byte(7))
          + call("stream_set_current", obj(1))
          + call("put_string", prepared(0)) + call("put_string_uni", prepared(2))
          + call("stream_get_position", obj(1))
          + call("stream_set_current", obj(2))
          + call("stream_close", obj(1), addr(0x2000))
          + call("stream_open_memory_uni", addr(0x1400), byte(16), byte(3), byte(8))
          + call("put_buffer_stream_uni", obj(1), addr(0x284), byte(5))
          + call("stream_set_position", obj(1), byte(1), byte(0))
          + call("get_buffer_stream", obj(1), addr(0x1800), byte(4))
          + call("get_line_stream_uni", obj(1), addr(0x1900), byte(8))
          + call("window_set_echo_stream", obj(WINDOW), obj(1))
          + call("put_string", prepared(0))
          + call("stream_iterate", zero(), addr(0x2000))
          + call("stream_close", obj(1), stack()))
    write("glk", "file-streams", b"\x00" + OPEN_WINDOW
          + call("fileref_create_by_name", word(0x101), prepared(0), byte(3))
          + call("stream_open_file", obj(2), byte(1), byte(4))
          + call("put_string_stream", obj(1), prepared(0))
          + call("put_char_stream_uni", obj(1), word(0x20AC))
          + call("stream_close", obj(1), zero())
          + call("stream_open_file_uni", obj(2), byte(3), byte(5))
          + call("get_line_stream", obj(1), addr(0x1000), byte(30))
          + call("put_buffer_stream", obj(1), addr(0x200), byte(6))
          + call("stream_set_position", obj(1), word(0xFFFFFFFE), byte(2))
          + call("get_char_stream_uni", obj(1))
          + call("stream_close", obj(1), addr(0x2000))
          + call("fileref_does_file_exist", obj(2))
          + call("fileref_create_from_fileref", byte(2), obj(2), byte(0))
          + call("stream_open_file", obj(2), byte(5), byte(0))
          + call("fileref_delete_file", obj(4)) + call("fileref_destroy", obj(3)))
    write("glk", "prompts-and-temp", b"\x03" + OPEN_WINDOW
          + call("fileref_create_by_prompt", byte(2), byte(1), byte(0))
          + call("stream_open_file", obj(2), byte(1), byte(0))
          + call("window_set_echo_stream", obj(WINDOW), obj(1))
          + call("put_string", prepared(0))
          + call("fileref_create_temp", byte(0), byte(9))
          + call("fileref_create_by_prompt", byte(1), byte(2), byte(0))
          + call("fileref_iterate", zero(), stack())
          + call("stream_open_file", obj(3), byte(2), byte(0)))
    write("glk", "unicode", b"\x00" + OPEN_WINDOW
          + poke(0x1000, b"".join(fx.be32(c) for c in (0x61, 0xDF, 0x1E9E, 0x130, 0x1F1, 0x3A3, 0x301, 0xC5)))
          + call("buffer_to_upper_case_uni", addr(0x1000), byte(16), byte(8))
          + call("buffer_to_lower_case_uni", addr(0x1000), byte(16), byte(10))
          + call("buffer_to_title_case_uni", addr(0x1000), byte(16), byte(8), byte(1))
          + call("buffer_canon_decompose_uni", addr(0x1000), byte(16), byte(8))
          + call("buffer_canon_normalize_uni", addr(0x1000), byte(16), byte(12))
          + call("put_buffer_uni", addr(0x1000), byte(8)))
    write("glk", "dates", b"\x00" + OPEN_WINDOW
          + call("current_time", addr(0x2000))
          + call("time_to_date_utc", addr(0x2000), addr(0x2100))
          + call("time_to_date_local", addr(0x2000), addr(0x2100))
          + call("date_to_time_local", addr(0x2100), addr(0x2200))
          + call("date_to_simple_time_utc", addr(0x2100), byte(60))
          + push(0xFFFFFFFF) + push(2) + push(0x7FFFFFFF)
          + call("date_to_time_utc", stack(), stack())
          + call("simple_time_to_date_local", word(0x80000000), byte(1), addr(0x2300))
          + call("current_simple_time", byte(0)))
    write("glk", "refused-and-raw", b"\x00" + OPEN_WINDOW
          + call("window_open", obj(WINDOW), byte(0x13), byte(3), byte(3), byte(0))
          + call("schannel_create", byte(0)) + call("image_draw", obj(WINDOW), byte(1), byte(0), byte(0))
          + call("stylehint_set", byte(3), byte(0), byte(4), word(0xFFFFFFFF))
          + call("style_measure", obj(WINDOW), byte(0), byte(1), addr(0x2000))
          + call("window_get_arrangement", obj(WINDOW), stack(), zero(), stack())
          + bytes([0xF2]) + be16(0x0170) + bytes([1]) + fx.be32(0)
          + call("window_close", obj(WINDOW), addr(0x2000)))


def main(argv):
    vellum = argv[1] if len(argv) > 1 else os.path.join(ROOT, "build", "vellum")
    for target in ("game", "blorb", "input", "glk"):
        shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)
        os.makedirs(os.path.join(CORPUS, target))
    os.makedirs(os.path.join(CORPUS, "save"), exist_ok=True)
    games()
    blorbs()
    saves(vellum)
    inputs()
    glk_programs()


if __name__ == "__main__":
    main(sys.argv)
