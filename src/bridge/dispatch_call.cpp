// The dispatch call: one case per library function. Cells are walked with a
// running index; a reference starts with its presence flag, a present single
// value is passed as the address of its cell, a present array as pointer and
// count, a structure as a host record gathered from or scattered into its
// field cells. A result goes into the cell after its flag.
#include "bridge/dispatch.h"

namespace {

typedef DispatchArgument *Cells;

inline winid_t win(const DispatchArgument &c) { return static_cast<winid_t>(c.opaque); }
inline strid_t str(const DispatchArgument &c) { return static_cast<strid_t>(c.opaque); }
inline frefid_t fref(const DispatchArgument &c) { return static_cast<frefid_t>(c.opaque); }
inline schanid_t chan(const DispatchArgument &c) { return static_cast<schanid_t>(c.opaque); }
inline unsigned char chr(const DispatchArgument &c) { return static_cast<unsigned char>(c.uint & 0xFF); }
inline glsi32 sgn(const DispatchArgument &c) { return static_cast<glsi32>(c.uint); }

// An optional output word: its flag at ix, then (when present) its cell.
glui32 *opt_word(Cells a, glui32 &ix)
{
    if (!a[ix++].uint)
        return nullptr;
    return &a[ix++].uint;
}

struct ArrayArg {
    void *ptr;
    glui32 len;
};

// An optional array: its flag at ix, then (when present) pointer and count.
ArrayArg opt_array(Cells a, glui32 &ix)
{
    if (!a[ix++].uint)
        return {nullptr, 0};
    ArrayArg arr{a[ix].array, a[ix + 1].uint};
    ix += 2;
    return arr;
}

inline char *bytes(const ArrayArg &arr) { return static_cast<char *>(arr.ptr); }
inline glui32 *words(const ArrayArg &arr) { return static_cast<glui32 *>(arr.ptr); }

void put_event(Cells a, glui32 ix, const event_t &ev)
{
    a[ix].uint = ev.type;
    a[ix + 1].opaque = ev.win;
    a[ix + 2].uint = ev.val1;
    a[ix + 3].uint = ev.val2;
}

void put_result(Cells a, glui32 ix, const stream_result_t &res)
{
    a[ix].uint = res.readcount;
    a[ix + 1].uint = res.writecount;
}

glktimeval_t get_time(Cells a, glui32 ix)
{
    glktimeval_t t;
    t.high_sec = sgn(a[ix]);
    t.low_sec = a[ix + 1].uint;
    t.microsec = sgn(a[ix + 2]);
    return t;
}

void put_time(Cells a, glui32 ix, const glktimeval_t &t)
{
    a[ix].uint = static_cast<glui32>(t.high_sec);
    a[ix + 1].uint = t.low_sec;
    a[ix + 2].uint = static_cast<glui32>(t.microsec);
}

glkdate_t get_date(Cells a, glui32 ix)
{
    glkdate_t d;
    d.year = sgn(a[ix]);
    d.month = sgn(a[ix + 1]);
    d.day = sgn(a[ix + 2]);
    d.weekday = sgn(a[ix + 3]);
    d.hour = sgn(a[ix + 4]);
    d.minute = sgn(a[ix + 5]);
    d.second = sgn(a[ix + 6]);
    d.microsec = sgn(a[ix + 7]);
    return d;
}

void put_date(Cells a, glui32 ix, const glkdate_t &d)
{
    const glsi32 fields[8] = {d.year, d.month, d.day, d.weekday, d.hour, d.minute, d.second, d.microsec};
    for (glui32 i = 0; i < 8; i++)
        a[ix + i].uint = static_cast<glui32>(fields[i]);
}

// An optional output record: its flag at ix, its fields from ix + 1. The
// call gets the record's address, or null when the game passed none.
template <typename Record, typename Call>
void opt_record_out(Cells a, glui32 ix, void (*put)(Cells, glui32, const Record &), Call call)
{
    if (!a[ix].uint) {
        call(nullptr);
        return;
    }
    Record rec{};
    call(&rec);
    put(a, ix + 1, rec);
}

// An optional input date: its flag at ix, then (when present) its fields.
// Leaves ix past them; null when absent.
glkdate_t *opt_date_in(Cells a, glui32 &ix, glkdate_t &d)
{
    if (!a[ix++].uint)
        return nullptr;
    d = get_date(a, ix);
    ix += 8;
    return &d;
}

// The shared shapes of several families.

// "nQa<[2IuIu]:" and "nQb<[2IuIu]:": an object, then an optional stream result.
template <typename Object, void (*Close)(Object, stream_result_t *)>
void close_with_result(Cells a)
{
    Object obj = static_cast<Object>(a[0].opaque);
    opt_record_out(a, 1, put_result, [obj](stream_result_t *res) { Close(obj, res); });
}

// "1<+[4IuQaIuIu]:": an optional event record at cell 0.
template <void (*Select)(event_t *)>
void event_out(Cells a)
{
    opt_record_out(a, 0, put_event, Select);
}

// "3Qx<Iu:Qx": the iterate calls.
template <typename Object, Object (*Iterate)(Object, glui32 *)>
void iterate(Cells a)
{
    glui32 ix = 1;
    glui32 *rock = opt_word(a, ix);
    a[ix + 1].opaque = Iterate(static_cast<Object>(a[0].opaque), rock);
}

// "3Qb<+#Cn:Iu" and "3Qb<+#Iu:Iu": reads into an array, count as result.
template <typename Element, glui32 (*Read)(strid_t, Element *, glui32)>
void read_into_array(Cells a)
{
    glui32 ix = 1;
    ArrayArg arr = opt_array(a, ix);
    a[ix + 1].uint = Read(str(a[0]), static_cast<Element *>(arr.ptr), arr.len);
}

// "3&+#IuIu:Iu": the Unicode buffer conversions.
template <glui32 (*Convert)(glui32 *, glui32, glui32)>
void convert_buffer(Cells a)
{
    glui32 ix = 0;
    ArrayArg arr = opt_array(a, ix);
    glui32 numchars = a[ix++].uint;
    a[ix + 1].uint = Convert(words(arr), arr.len, numchars);
}

// "2>+[3IsIuIs]<+[8IsIsIsIsIsIsIsIs]:": a time in, a date out.
template <void (*Convert)(glktimeval_t *, glkdate_t *)>
void time_to_date(Cells a)
{
    glui32 ix = 0;
    glktimeval_t t{};
    glktimeval_t *tp = nullptr;
    if (a[ix++].uint) {
        t = get_time(a, ix);
        tp = &t;
        ix += 3;
    }
    opt_record_out(a, ix, put_date, [tp](glkdate_t *d) { Convert(tp, d); });
}

// "3IsIu<+[8IsIsIsIsIsIsIsIs]:": a simple time and factor in, a date out.
template <void (*Convert)(glsi32, glui32, glkdate_t *)>
void simple_time_to_date(Cells a)
{
    opt_record_out(a, 2, put_date, [a](glkdate_t *d) { Convert(sgn(a[0]), a[1].uint, d); });
}

// "2>+[8IsIsIsIsIsIsIsIs]<+[3IsIuIs]:": a date in, a time out.
template <void (*Convert)(glkdate_t *, glktimeval_t *)>
void date_to_time(Cells a)
{
    glui32 ix = 0;
    glkdate_t d{};
    glkdate_t *dp = opt_date_in(a, ix, d);
    opt_record_out(a, ix, put_time, [dp](glktimeval_t *t) { Convert(dp, t); });
}

// "3>+[8IsIsIsIsIsIsIsIs]Iu:Is": a date and a factor in, a simple time out.
template <glsi32 (*Convert)(glkdate_t *, glui32)>
void date_to_simple_time(Cells a)
{
    glui32 ix = 0;
    glkdate_t d{};
    glkdate_t *dp = opt_date_in(a, ix, d);
    glui32 factor = a[ix++].uint;
    a[ix + 1].uint = static_cast<glui32>(Convert(dp, factor));
}

} // namespace

void dispatch_call(glui32 number, glui32 numargs, DispatchArgument *a)
{
    (void)numargs;
    switch (number) {
    // No arguments.
    case 0x0001:
        glk_exit();
    case 0x0002: // set_interrupt_handler: its argument cannot come from the VM
        break;
    case 0x0003:
        glk_tick();
        break;

    case 0x0004:
        a[3].uint = glk_gestalt(a[0].uint, a[1].uint);
        break;
    case 0x0005: { // gestalt_ext "4IuIu&#Iu:Iu"
        glui32 ix = 2;
        ArrayArg arr = opt_array(a, ix);
        a[ix + 1].uint = glk_gestalt_ext(a[0].uint, a[1].uint, words(arr), arr.len);
        break;
    }

    // Windows.
    case 0x0020:
        iterate<winid_t, glk_window_iterate>(a);
        break;
    case 0x0021:
        a[2].uint = glk_window_get_rock(win(a[0]));
        break;
    case 0x0022:
        a[1].opaque = glk_window_get_root();
        break;
    case 0x0023:
        a[6].opaque = glk_window_open(win(a[0]), a[1].uint, a[2].uint, a[3].uint, a[4].uint);
        break;
    case 0x0024:
        close_with_result<winid_t, glk_window_close>(a);
        break;
    case 0x0025: { // window_get_size "3Qa<Iu<Iu:"
        glui32 ix = 1;
        glui32 *width = opt_word(a, ix);
        glui32 *height = opt_word(a, ix);
        glk_window_get_size(win(a[0]), width, height);
        break;
    }
    case 0x0026:
        glk_window_set_arrangement(win(a[0]), a[1].uint, a[2].uint, win(a[3]));
        break;
    case 0x0027: { // window_get_arrangement "4Qa<Iu<Iu<Qa:"
        glui32 ix = 1;
        glui32 *method = opt_word(a, ix);
        glui32 *size = opt_word(a, ix);
        bool want_key = a[ix].uint != 0;
        winid_t key = nullptr;
        glk_window_get_arrangement(win(a[0]), method, size, want_key ? &key : nullptr);
        if (want_key)
            a[ix + 1].opaque = key;
        break;
    }
    case 0x0028:
        a[2].uint = glk_window_get_type(win(a[0]));
        break;
    case 0x0029:
        a[2].opaque = glk_window_get_parent(win(a[0]));
        break;
    case 0x002A:
        glk_window_clear(win(a[0]));
        break;
    case 0x002B:
        glk_window_move_cursor(win(a[0]), a[1].uint, a[2].uint);
        break;
    case 0x002C:
        a[2].opaque = glk_window_get_stream(win(a[0]));
        break;
    case 0x002D:
        glk_window_set_echo_stream(win(a[0]), str(a[1]));
        break;
    case 0x002E:
        a[2].opaque = glk_window_get_echo_stream(win(a[0]));
        break;
    case 0x002F:
        glk_set_window(win(a[0]));
        break;
    case 0x0030:
        a[2].opaque = glk_window_get_sibling(win(a[0]));
        break;

    // Streams.
    case 0x0040:
        iterate<strid_t, glk_stream_iterate>(a);
        break;
    case 0x0041:
        a[2].uint = glk_stream_get_rock(str(a[0]));
        break;
    case 0x0042:
        a[4].opaque = glk_stream_open_file(fref(a[0]), a[1].uint, a[2].uint);
        break;
    case 0x0043: { // stream_open_memory "4&#!CnIuIu:Qb"
        glui32 ix = 0;
        ArrayArg arr = opt_array(a, ix);
        glui32 fmode = a[ix].uint;
        glui32 rock = a[ix + 1].uint;
        ix += 2;
        a[ix + 1].opaque = glk_stream_open_memory(bytes(arr), arr.len, fmode, rock);
        break;
    }
    case 0x0044:
        close_with_result<strid_t, glk_stream_close>(a);
        break;
    case 0x0045:
        glk_stream_set_position(str(a[0]), sgn(a[1]), a[2].uint);
        break;
    case 0x0046:
        a[2].uint = glk_stream_get_position(str(a[0]));
        break;
    case 0x0047:
        glk_stream_set_current(str(a[0]));
        break;
    case 0x0048:
        a[1].opaque = glk_stream_get_current();
        break;
    case 0x0049:
        a[3].opaque = glk_stream_open_resource(a[0].uint, a[1].uint);
        break;

    // File references.
    case 0x0060:
        a[3].opaque = glk_fileref_create_temp(a[0].uint, a[1].uint);
        break;
    case 0x0061:
        a[4].opaque = glk_fileref_create_by_name(a[0].uint, a[1].charstr, a[2].uint);
        break;
    case 0x0062:
        a[4].opaque = glk_fileref_create_by_prompt(a[0].uint, a[1].uint, a[2].uint);
        break;
    case 0x0063:
        glk_fileref_destroy(fref(a[0]));
        break;
    case 0x0064:
        iterate<frefid_t, glk_fileref_iterate>(a);
        break;
    case 0x0065:
        a[2].uint = glk_fileref_get_rock(fref(a[0]));
        break;
    case 0x0066:
        glk_fileref_delete_file(fref(a[0]));
        break;
    case 0x0067:
        a[2].uint = glk_fileref_does_file_exist(fref(a[0]));
        break;
    case 0x0068:
        a[4].opaque = glk_fileref_create_from_fileref(a[0].uint, fref(a[1]), a[2].uint);
        break;

    // Character output and input.
    case 0x0080:
        glk_put_char(chr(a[0]));
        break;
    case 0x0081:
        glk_put_char_stream(str(a[0]), chr(a[1]));
        break;
    case 0x0082:
        glk_put_string(a[0].charstr);
        break;
    case 0x0083:
        glk_put_string_stream(str(a[0]), a[1].charstr);
        break;
    case 0x0084: { // put_buffer "1>+#Cn:"
        glui32 ix = 0;
        ArrayArg arr = opt_array(a, ix);
        glk_put_buffer(bytes(arr), arr.len);
        break;
    }
    case 0x0085: { // put_buffer_stream "2Qb>+#Cn:"
        glui32 ix = 1;
        ArrayArg arr = opt_array(a, ix);
        glk_put_buffer_stream(str(a[0]), bytes(arr), arr.len);
        break;
    }
    case 0x0086:
        glk_set_style(a[0].uint);
        break;
    case 0x0087:
        glk_set_style_stream(str(a[0]), a[1].uint);
        break;
    case 0x0090:
        a[2].uint = static_cast<glui32>(glk_get_char_stream(str(a[0])));
        break;
    case 0x0091:
        read_into_array<char, glk_get_line_stream>(a);
        break;
    case 0x0092:
        read_into_array<char, glk_get_buffer_stream>(a);
        break;

    // Case, styles.
    case 0x00A0:
        a[2].uint = glk_char_to_lower(chr(a[0]));
        break;
    case 0x00A1:
        a[2].uint = glk_char_to_upper(chr(a[0]));
        break;
    case 0x00B0:
        glk_stylehint_set(a[0].uint, a[1].uint, a[2].uint, sgn(a[3]));
        break;
    case 0x00B1:
        glk_stylehint_clear(a[0].uint, a[1].uint, a[2].uint);
        break;
    case 0x00B2:
        a[4].uint = glk_style_distinguish(win(a[0]), a[1].uint, a[2].uint);
        break;
    case 0x00B3: { // style_measure "5QaIuIu<Iu:Iu"
        glui32 ix = 3;
        glui32 *result = opt_word(a, ix);
        a[ix + 1].uint = glk_style_measure(win(a[0]), a[1].uint, a[2].uint, result);
        break;
    }

    // Events.
    case 0x00C0:
        event_out<glk_select>(a);
        break;
    case 0x00C1:
        event_out<glk_select_poll>(a);
        break;
    case 0x00D0: { // request_line_event "3Qa&+#!CnIu:"
        glui32 ix = 1;
        ArrayArg arr = opt_array(a, ix);
        glk_request_line_event(win(a[0]), bytes(arr), arr.len, a[ix].uint);
        break;
    }
    case 0x00D1: { // cancel_line_event "2Qa<[4IuQaIuIu]:"
        winid_t w = win(a[0]);
        opt_record_out(a, 1, put_event, [w](event_t *ev) { glk_cancel_line_event(w, ev); });
        break;
    }
    case 0x00D2:
        glk_request_char_event(win(a[0]));
        break;
    case 0x00D3:
        glk_cancel_char_event(win(a[0]));
        break;
    case 0x00D4:
        glk_request_mouse_event(win(a[0]));
        break;
    case 0x00D5:
        glk_cancel_mouse_event(win(a[0]));
        break;
    case 0x00D6:
        glk_request_timer_events(a[0].uint);
        break;

    // Images.
    case 0x00E0: { // image_get_info "4Iu<Iu<Iu:Iu"
        glui32 ix = 1;
        glui32 *width = opt_word(a, ix);
        glui32 *height = opt_word(a, ix);
        a[ix + 1].uint = glk_image_get_info(a[0].uint, width, height);
        break;
    }
    case 0x00E1:
        a[5].uint = glk_image_draw(win(a[0]), a[1].uint, sgn(a[2]), sgn(a[3]));
        break;
    case 0x00E2:
        a[7].uint = glk_image_draw_scaled(win(a[0]), a[1].uint, sgn(a[2]), sgn(a[3]), a[4].uint,
                                          a[5].uint);
        break;
    case 0x00E8:
        glk_window_flow_break(win(a[0]));
        break;
    case 0x00E9:
        glk_window_erase_rect(win(a[0]), sgn(a[1]), sgn(a[2]), a[3].uint, a[4].uint);
        break;
    case 0x00EA:
        glk_window_fill_rect(win(a[0]), a[1].uint, sgn(a[2]), sgn(a[3]), a[4].uint, a[5].uint);
        break;
    case 0x00EB:
        glk_window_set_background_color(win(a[0]), a[1].uint);
        break;

    // Sound.
    case 0x00F0:
        iterate<schanid_t, glk_schannel_iterate>(a);
        break;
    case 0x00F1:
        a[2].uint = glk_schannel_get_rock(chan(a[0]));
        break;
    case 0x00F2:
        a[2].opaque = glk_schannel_create(a[0].uint);
        break;
    case 0x00F3:
        glk_schannel_destroy(chan(a[0]));
        break;
    case 0x00F4:
        a[3].opaque = glk_schannel_create_ext(a[0].uint, a[1].uint);
        break;
    case 0x00F7: { // schannel_play_multi "4>+#Qd>+#IuIu:Iu"
        glui32 ix = 0;
        ArrayArg chans = opt_array(a, ix);
        ArrayArg sounds = opt_array(a, ix);
        glui32 notify = a[ix++].uint;
        a[ix + 1].uint = glk_schannel_play_multi(static_cast<schanid_t *>(chans.ptr), chans.len,
                                                 words(sounds), sounds.len, notify);
        break;
    }
    case 0x00F8:
        a[3].uint = glk_schannel_play(chan(a[0]), a[1].uint);
        break;
    case 0x00F9:
        a[5].uint = glk_schannel_play_ext(chan(a[0]), a[1].uint, a[2].uint, a[3].uint);
        break;
    case 0x00FA:
        glk_schannel_stop(chan(a[0]));
        break;
    case 0x00FB:
        glk_schannel_set_volume(chan(a[0]), a[1].uint);
        break;
    case 0x00FC:
        glk_sound_load_hint(a[0].uint, a[1].uint);
        break;
    case 0x00FD:
        glk_schannel_set_volume_ext(chan(a[0]), a[1].uint, a[2].uint, a[3].uint);
        break;
    case 0x00FE:
        glk_schannel_pause(chan(a[0]));
        break;
    case 0x00FF:
        glk_schannel_unpause(chan(a[0]));
        break;

    // Hyperlinks.
    case 0x0100:
        glk_set_hyperlink(a[0].uint);
        break;
    case 0x0101:
        glk_set_hyperlink_stream(str(a[0]), a[1].uint);
        break;
    case 0x0102:
        glk_request_hyperlink_event(win(a[0]));
        break;
    case 0x0103:
        glk_cancel_hyperlink_event(win(a[0]));
        break;

    // Unicode buffers.
    case 0x0120:
        convert_buffer<glk_buffer_to_lower_case_uni>(a);
        break;
    case 0x0121:
        convert_buffer<glk_buffer_to_upper_case_uni>(a);
        break;
    case 0x0122: { // buffer_to_title_case_uni "4&+#IuIuIu:Iu"
        glui32 ix = 0;
        ArrayArg arr = opt_array(a, ix);
        glui32 numchars = a[ix].uint;
        glui32 lowerrest = a[ix + 1].uint;
        ix += 2;
        a[ix + 1].uint = glk_buffer_to_title_case_uni(words(arr), arr.len, numchars, lowerrest);
        break;
    }
    case 0x0123:
        convert_buffer<glk_buffer_canon_decompose_uni>(a);
        break;
    case 0x0124:
        convert_buffer<glk_buffer_canon_normalize_uni>(a);
        break;

    // Unicode output, input and streams.
    case 0x0128:
        glk_put_char_uni(a[0].uint);
        break;
    case 0x0129:
        glk_put_string_uni(a[0].unicharstr);
        break;
    case 0x012A: { // put_buffer_uni "1>+#Iu:"
        glui32 ix = 0;
        ArrayArg arr = opt_array(a, ix);
        glk_put_buffer_uni(words(arr), arr.len);
        break;
    }
    case 0x012B:
        glk_put_char_stream_uni(str(a[0]), a[1].uint);
        break;
    case 0x012C:
        glk_put_string_stream_uni(str(a[0]), a[1].unicharstr);
        break;
    case 0x012D: { // put_buffer_stream_uni "2Qb>+#Iu:"
        glui32 ix = 1;
        ArrayArg arr = opt_array(a, ix);
        glk_put_buffer_stream_uni(str(a[0]), words(arr), arr.len);
        break;
    }
    case 0x0130:
        a[2].uint = static_cast<glui32>(glk_get_char_stream_uni(str(a[0])));
        break;
    case 0x0131:
        read_into_array<glui32, glk_get_buffer_stream_uni>(a);
        break;
    case 0x0132:
        read_into_array<glui32, glk_get_line_stream_uni>(a);
        break;
    case 0x0138:
        a[4].opaque = glk_stream_open_file_uni(fref(a[0]), a[1].uint, a[2].uint);
        break;
    case 0x0139: { // stream_open_memory_uni "4&#!IuIuIu:Qb"
        glui32 ix = 0;
        ArrayArg arr = opt_array(a, ix);
        glui32 fmode = a[ix].uint;
        glui32 rock = a[ix + 1].uint;
        ix += 2;
        a[ix + 1].opaque = glk_stream_open_memory_uni(words(arr), arr.len, fmode, rock);
        break;
    }
    case 0x013A:
        a[3].opaque = glk_stream_open_resource_uni(a[0].uint, a[1].uint);
        break;
    case 0x0140:
        glk_request_char_event_uni(win(a[0]));
        break;
    case 0x0141: { // request_line_event_uni "3Qa&+#!IuIu:"
        glui32 ix = 1;
        ArrayArg arr = opt_array(a, ix);
        glk_request_line_event_uni(win(a[0]), words(arr), arr.len, a[ix].uint);
        break;
    }

    // Line input options.
    case 0x0150:
        glk_set_echo_line_event(win(a[0]), a[1].uint);
        break;
    case 0x0151: { // set_terminators_line_event "2Qa>#Iu:"
        glui32 ix = 1;
        ArrayArg arr = opt_array(a, ix);
        glk_set_terminators_line_event(win(a[0]), words(arr), arr.len);
        break;
    }

    // Date and time.
    case 0x0160: // current_time "1<+[3IsIuIs]:"
        opt_record_out(a, 0, put_time, glk_current_time);
        break;
    case 0x0161:
        a[2].uint = static_cast<glui32>(glk_current_simple_time(a[0].uint));
        break;
    case 0x0168:
        time_to_date<glk_time_to_date_utc>(a);
        break;
    case 0x0169:
        time_to_date<glk_time_to_date_local>(a);
        break;
    case 0x016A:
        simple_time_to_date<glk_simple_time_to_date_utc>(a);
        break;
    case 0x016B:
        simple_time_to_date<glk_simple_time_to_date_local>(a);
        break;
    case 0x016C:
        date_to_time<glk_date_to_time_utc>(a);
        break;
    case 0x016D:
        date_to_time<glk_date_to_time_local>(a);
        break;
    case 0x016E:
        date_to_simple_time<glk_date_to_simple_time_utc>(a);
        break;
    case 0x016F:
        date_to_simple_time<glk_date_to_simple_time_local>(a);
        break;

    default:
        break;
    }
}
