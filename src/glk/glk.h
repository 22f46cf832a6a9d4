// The Glk API as this library offers it: types, constants and every function
// that a game can reach by dispatch number, plus the slots through which the
// bridge learns about objects and arrays.
#pragma once

#include <cstdint>

// Declares the vocabulary shared by the game bridge and the library: fixed-width integers, opaque
// object handles, numeric constants and the callable functions. A game opens windows, streams and
// file references, receives handles to them, requests input on a window and then collects the
// answer through an event record. Constants are plain 32-bit numbers because they arrive from game
// code as such. The hooks at the end run the other way: the library calls them so that the bridge
// can keep its own record for each object or array and get it back on release.
typedef uint32_t glui32;
typedef int32_t glsi32;

// Opaque object handles. The records are defined by the library.
struct Window;
struct Stream;
struct FileRef;
struct SoundChannel;
// Handles are bare pointers, so null stands for no object, and a handle dangles once its object is
// destroyed.
typedef Window *winid_t;
typedef Stream *strid_t;
typedef FileRef *frefid_t;
typedef SoundChannel *schanid_t;

// Filled by glk_select. It is cleared first, so fields an event does not use read as zero or null.
// For a key, val1 is the character or key code; for a line, it is the number of characters stored
// in the request's buffer.
struct event_t {
    glui32 type;
    winid_t win;
    glui32 val1;
    glui32 val2;
};

// Characters read from and written to a stream over its life, handed back when the stream or its
// window closes.
struct stream_result_t {
    glui32 readcount;
    glui32 writecount;
};

// Seconds form one signed 64-bit number split in two: high_sec * 2^32 + low_sec. Only the high
// half carries the sign, so one second before the epoch is high_sec -1 with low_sec 0xFFFFFFFF.
struct glktimeval_t {
    glsi32 high_sec;
    glui32 low_sec;
    glsi32 microsec;
};

struct glkdate_t {
    glsi32 year;
    glsi32 month;
    glsi32 day;
    glsi32 weekday;
    glsi32 hour;
    glsi32 minute;
    glsi32 second;
    glsi32 microsec;
};

// Class numbers of Glk objects.
constexpr glui32 gidisp_Class_Window = 0;
// The class number is what tells a hook which type its void pointer has, so registering and
// unregistering an object must pass the same one.
constexpr glui32 gidisp_Class_Stream = 1;
constexpr glui32 gidisp_Class_Fileref = 2;
constexpr glui32 gidisp_Class_Schannel = 3;

// Also what glk_select_poll leaves in the record, since it never delivers an event.
constexpr glui32 evtype_None = 0;
constexpr glui32 evtype_Timer = 1;
constexpr glui32 evtype_CharInput = 2;
constexpr glui32 evtype_LineInput = 3;
constexpr glui32 evtype_MouseInput = 4;
constexpr glui32 evtype_Arrange = 5;
constexpr glui32 evtype_Redraw = 6;
constexpr glui32 evtype_SoundNotify = 7;
constexpr glui32 evtype_Hyperlink = 8;
constexpr glui32 evtype_VolumeNotify = 9;

// The odd values are the ones that write. A file prompt reads "to load" for filemode_Read alone
// and "to store" for the other modes.
constexpr glui32 filemode_Write = 1;
constexpr glui32 filemode_Read = 2;
constexpr glui32 filemode_ReadWrite = 3;
constexpr glui32 filemode_WriteAppend = 5;

constexpr glui32 fileusage_Data = 0x00;
constexpr glui32 fileusage_SavedGame = 0x01;
constexpr glui32 fileusage_Transcript = 0x02;
constexpr glui32 fileusage_InputRecord = 0x03;
// A usage packs the file type into the low four bits and the text flag above them. For example
// 0x102 & 0x0F gives 2, a transcript, while 0x102 & 0x100 marks it as text.
constexpr glui32 fileusage_TypeMask = 0x0F;
constexpr glui32 fileusage_TextMode = 0x100;
// Zero, so binary is the absence of the text flag and cannot be tested with a bitwise and.
constexpr glui32 fileusage_BinaryMode = 0x000;

constexpr glui32 gestalt_Version = 0;
constexpr glui32 gestalt_CharInput = 1;
constexpr glui32 gestalt_LineInput = 2;
constexpr glui32 gestalt_CharOutput = 3;
// These three are answers to the gestalt_CharOutput query, not selectors, although their values
// overlap with the selectors above.
constexpr glui32 gestalt_CharOutput_CannotPrint = 0;
constexpr glui32 gestalt_CharOutput_ApproxPrint = 1;
constexpr glui32 gestalt_CharOutput_ExactPrint = 2;
constexpr glui32 gestalt_MouseInput = 4;
constexpr glui32 gestalt_Timer = 5;
constexpr glui32 gestalt_Graphics = 6;
constexpr glui32 gestalt_DrawImage = 7;
constexpr glui32 gestalt_Sound = 8;
constexpr glui32 gestalt_SoundVolume = 9;
constexpr glui32 gestalt_SoundNotify = 10;
constexpr glui32 gestalt_Hyperlinks = 11;
constexpr glui32 gestalt_HyperlinkInput = 12;
constexpr glui32 gestalt_SoundMusic = 13;
constexpr glui32 gestalt_GraphicsTransparency = 14;
constexpr glui32 gestalt_Unicode = 15;
constexpr glui32 gestalt_UnicodeNorm = 16;
constexpr glui32 gestalt_LineInputEcho = 17;
constexpr glui32 gestalt_LineTerminators = 18;
constexpr glui32 gestalt_LineTerminatorKey = 19;
constexpr glui32 gestalt_DateTime = 20;
constexpr glui32 gestalt_Sound2 = 21;
constexpr glui32 gestalt_ResourceStream = 22;

constexpr glui32 imagealign_InlineUp = 1;
constexpr glui32 imagealign_InlineDown = 2;
constexpr glui32 imagealign_InlineCenter = 3;
constexpr glui32 imagealign_MarginLeft = 4;
constexpr glui32 imagealign_MarginRight = 5;

// Special keys count down from the top of the 32-bit range, far above the last Unicode character,
// so one value can carry either a character or a key without confusion.
constexpr glui32 keycode_Unknown = 0xFFFFFFFF;
constexpr glui32 keycode_Left = 0xFFFFFFFE;
constexpr glui32 keycode_Right = 0xFFFFFFFD;
constexpr glui32 keycode_Up = 0xFFFFFFFC;
constexpr glui32 keycode_Down = 0xFFFFFFFB;
constexpr glui32 keycode_Return = 0xFFFFFFFA;
constexpr glui32 keycode_Delete = 0xFFFFFFF9;
constexpr glui32 keycode_Escape = 0xFFFFFFF8;
constexpr glui32 keycode_Tab = 0xFFFFFFF7;
constexpr glui32 keycode_PageUp = 0xFFFFFFF6;
constexpr glui32 keycode_PageDown = 0xFFFFFFF5;
constexpr glui32 keycode_Home = 0xFFFFFFF4;
constexpr glui32 keycode_End = 0xFFFFFFF3;
// Function key n is 0xFFFFFFF0 - n, which leaves three codes unused after keycode_End.
constexpr glui32 keycode_Func1 = 0xFFFFFFEF;
constexpr glui32 keycode_Func2 = 0xFFFFFFEE;
constexpr glui32 keycode_Func3 = 0xFFFFFFED;
constexpr glui32 keycode_Func4 = 0xFFFFFFEC;
constexpr glui32 keycode_Func5 = 0xFFFFFFEB;
constexpr glui32 keycode_Func6 = 0xFFFFFFEA;
constexpr glui32 keycode_Func7 = 0xFFFFFFE9;
constexpr glui32 keycode_Func8 = 0xFFFFFFE8;
constexpr glui32 keycode_Func9 = 0xFFFFFFE7;
constexpr glui32 keycode_Func10 = 0xFFFFFFE6;
constexpr glui32 keycode_Func11 = 0xFFFFFFE5;
constexpr glui32 keycode_Func12 = 0xFFFFFFE4;
// The size of the block of special codes, gaps included: 0xFFFFFFFF - 28 is 0xFFFFFFE3, and the
// first value above it is keycode_Func12. A new code below that one needs a larger number here, or
// the event loop would take it for a character.
constexpr glui32 keycode_MAXVAL = 28;

constexpr glui32 seekmode_Start = 0;
constexpr glui32 seekmode_Current = 1;
constexpr glui32 seekmode_End = 2;

constexpr glui32 style_Normal = 0;
constexpr glui32 style_Emphasized = 1;
constexpr glui32 style_Preformatted = 2;
constexpr glui32 style_Header = 3;
constexpr glui32 style_Subheader = 4;
constexpr glui32 style_Alert = 5;
constexpr glui32 style_Note = 6;
constexpr glui32 style_BlockQuote = 7;
constexpr glui32 style_Input = 8;
constexpr glui32 style_User1 = 9;
constexpr glui32 style_User2 = 10;
// One more than the last style, so a valid style is any value below it.
constexpr glui32 style_NUMSTYLES = 11;

constexpr glui32 stylehint_Indentation = 0;
constexpr glui32 stylehint_ParaIndentation = 1;
constexpr glui32 stylehint_Justification = 2;
constexpr glui32 stylehint_Size = 3;
constexpr glui32 stylehint_Weight = 4;
constexpr glui32 stylehint_Oblique = 5;
constexpr glui32 stylehint_Proportional = 6;
constexpr glui32 stylehint_TextColor = 7;
constexpr glui32 stylehint_BackColor = 8;
constexpr glui32 stylehint_ReverseColor = 9;
constexpr glui32 stylehint_NUMHINTS = 10;
// Values for the justification hint, not further hint numbers.
constexpr glui32 stylehint_just_LeftFlush = 0;
constexpr glui32 stylehint_just_LeftRight = 1;
constexpr glui32 stylehint_just_Centered = 2;
constexpr glui32 stylehint_just_RightFlush = 3;

// A method is one direction, one division and one border choice combined. 0x112 means above, fixed
// size and no border: masked with 0x0F it gives 2, with 0xF0 it gives 0x10. Left and Border are
// zero, so mask first and then compare.
constexpr glui32 winmethod_Left = 0x00;
constexpr glui32 winmethod_Right = 0x01;
constexpr glui32 winmethod_Above = 0x02;
constexpr glui32 winmethod_Below = 0x03;
constexpr glui32 winmethod_DirMask = 0x0F;
constexpr glui32 winmethod_Fixed = 0x10;
constexpr glui32 winmethod_Proportional = 0x20;
constexpr glui32 winmethod_DivisionMask = 0xF0;
constexpr glui32 winmethod_Border = 0x000;
constexpr glui32 winmethod_NoBorder = 0x100;
constexpr glui32 winmethod_BorderMask = 0x100;

constexpr glui32 wintype_AllTypes = 0;
constexpr glui32 wintype_Pair = 1;
constexpr glui32 wintype_Blank = 2;
constexpr glui32 wintype_TextBuffer = 3;
constexpr glui32 wintype_TextGrid = 4;
constexpr glui32 wintype_Graphics = 5;

// 0x0001 to 0x0005
[[noreturn]] void glk_exit();
void glk_set_interrupt_handler(void (*handler)());
// Called before every instruction; nothing to do in a console library.
inline void glk_tick() {}
glui32 glk_gestalt(glui32 sel, glui32 val);
// The array is an extra output for selectors that have more to say than one number. It may be
// null, and arrlen counts elements, not bytes.
glui32 glk_gestalt_ext(glui32 sel, glui32 val, glui32 *arr, glui32 arrlen);

// 0x0020 to 0x0030: windows
winid_t glk_window_iterate(winid_t win, glui32 *rockptr);
glui32 glk_window_get_rock(winid_t win);
winid_t glk_window_get_root();
// The first window has no window to split and passes null. The method decides how size is read: as
// rows or columns when fixed, as a percentage when proportional.
winid_t glk_window_open(winid_t split, glui32 method, glui32 size, glui32 wintype, glui32 rock);
void glk_window_close(winid_t win, stream_result_t *result);
void glk_window_get_size(winid_t win, glui32 *widthptr, glui32 *heightptr);
void glk_window_set_arrangement(winid_t win, glui32 method, glui32 size, winid_t keywin);
void glk_window_get_arrangement(winid_t win, glui32 *methodptr, glui32 *sizeptr, winid_t *keywinptr);
glui32 glk_window_get_type(winid_t win);
winid_t glk_window_get_parent(winid_t win);
void glk_window_clear(winid_t win);
void glk_window_move_cursor(winid_t win, glui32 xpos, glui32 ypos);
strid_t glk_window_get_stream(winid_t win);
void glk_window_set_echo_stream(winid_t win, strid_t str);
strid_t glk_window_get_echo_stream(winid_t win);
void glk_set_window(winid_t win);
winid_t glk_window_get_sibling(winid_t win);

// 0x0040 to 0x0049: streams
strid_t glk_stream_iterate(strid_t str, glui32 *rockptr);
glui32 glk_stream_get_rock(strid_t str);
strid_t glk_stream_open_file(frefid_t fileref, glui32 fmode, glui32 rock);
// The stream works directly in the caller's buffer, which must therefore stay in place until the
// stream is closed.
strid_t glk_stream_open_memory(char *buf, glui32 buflen, glui32 fmode, glui32 rock);
void glk_stream_close(strid_t str, stream_result_t *result);
// The position is signed so that an offset from the current place or from the end can go
// backwards.
void glk_stream_set_position(strid_t str, glsi32 pos, glui32 seekmode);
glui32 glk_stream_get_position(strid_t str);
void glk_stream_set_current(strid_t str);
strid_t glk_stream_get_current();
strid_t glk_stream_open_resource(glui32 filenum, glui32 rock);

// 0x0060 to 0x0068: file references
frefid_t glk_fileref_create_temp(glui32 usage, glui32 rock);
// The name is cleaned, not taken as a path: "a/b.c" for a saved game becomes "ab.glksave" in the
// base directory, and a name with nothing left becomes "null".
frefid_t glk_fileref_create_by_name(glui32 usage, char *name, glui32 rock);
// Returns null when the answer is blank, so callers must expect that. An extension is added only
// if the last part of the path has no dot. If input has ended, the program exits instead of
// returning.
frefid_t glk_fileref_create_by_prompt(glui32 usage, glui32 fmode, glui32 rock);
// Frees the reference only; the file on disk stays.
void glk_fileref_destroy(frefid_t fref);
// Start with null and pass each result back in to get the next one; null marks the end. Fetch the
// successor before destroying the current reference.
frefid_t glk_fileref_iterate(frefid_t fref, glui32 *rockptr);
glui32 glk_fileref_get_rock(frefid_t fref);
void glk_fileref_delete_file(frefid_t fref);
// Only a regular file counts, so a directory of that name yields 0, as does a path outside the
// permitted directory.
glui32 glk_fileref_does_file_exist(frefid_t fref);
// Takes just the name from the old reference. Type and text mode come from the new usage, and the
// extension in the name is not adjusted to it.
frefid_t glk_fileref_create_from_fileref(glui32 usage, frefid_t fref, glui32 rock);

// 0x0080 to 0x0092: character output and input
void glk_put_char(unsigned char ch);
void glk_put_char_stream(strid_t str, unsigned char ch);
void glk_put_string(char *s);
void glk_put_string_stream(strid_t str, char *s);
void glk_put_buffer(char *buf, glui32 len);
void glk_put_buffer_stream(strid_t str, char *buf, glui32 len);
void glk_set_style(glui32 styl);
void glk_set_style_stream(strid_t str, glui32 styl);
// Signed so that -1 can mark the end of the stream beside the byte values 0 to 255.
glsi32 glk_get_char_stream(strid_t str);
// The length includes room for the closing null, unlike the buffer read below, which adds none.
glui32 glk_get_line_stream(strid_t str, char *buf, glui32 len);
glui32 glk_get_buffer_stream(strid_t str, char *buf, glui32 len);

// 0x00A0 to 0x00B3: case, styles
unsigned char glk_char_to_lower(unsigned char ch);
unsigned char glk_char_to_upper(unsigned char ch);
void glk_stylehint_set(glui32 wintype, glui32 styl, glui32 hint, glsi32 val);
void glk_stylehint_clear(glui32 wintype, glui32 styl, glui32 hint);
glui32 glk_style_distinguish(winid_t win, glui32 styl1, glui32 styl2);
glui32 glk_style_measure(winid_t win, glui32 styl, glui32 hint, glui32 *result);

// 0x00C0 to 0x00D6: events
void glk_select(event_t *event);
void glk_select_poll(event_t *event);
// The buffer belongs to the caller and must outlive the call, as it is filled only when a line
// arrives. Longer input is cut to fit and no null is added: "look" arrives as four characters with
// val1 set to 4.
void glk_request_line_event(winid_t win, char *buf, glui32 maxlen, glui32 initlen);
void glk_cancel_line_event(winid_t win, event_t *event);
// A character above 0xFF is delivered as "?"; the Unicode request passes it through.
void glk_request_char_event(winid_t win);
void glk_cancel_char_event(winid_t win);
void glk_request_mouse_event(winid_t win);
void glk_cancel_mouse_event(winid_t win);
// Accepted without effect, in keeping with the 0 that gestalt_Timer answers.
void glk_request_timer_events(glui32 millisecs);

// 0x00E0 to 0x00EB: images
glui32 glk_image_get_info(glui32 image, glui32 *width, glui32 *height);
glui32 glk_image_draw(winid_t win, glui32 image, glsi32 val1, glsi32 val2);
glui32 glk_image_draw_scaled(winid_t win, glui32 image, glsi32 val1, glsi32 val2, glui32 width,
                             glui32 height);
void glk_window_flow_break(winid_t win);
void glk_window_erase_rect(winid_t win, glsi32 left, glsi32 top, glui32 width, glui32 height);
void glk_window_fill_rect(winid_t win, glui32 color, glsi32 left, glsi32 top, glui32 width,
                          glui32 height);
void glk_window_set_background_color(winid_t win, glui32 color);

// 0x00F0 to 0x00FF: sound
schanid_t glk_schannel_iterate(schanid_t chan, glui32 *rockptr);
glui32 glk_schannel_get_rock(schanid_t chan);
// Returns null in this library, which a game must treat as having no sound.
schanid_t glk_schannel_create(glui32 rock);
void glk_schannel_destroy(schanid_t chan);
schanid_t glk_schannel_create_ext(glui32 rock, glui32 volume);
glui32 glk_schannel_play_multi(schanid_t *chanarray, glui32 chancount, glui32 *sndarray,
                               glui32 soundcount, glui32 notify);
glui32 glk_schannel_play(schanid_t chan, glui32 snd);
glui32 glk_schannel_play_ext(schanid_t chan, glui32 snd, glui32 repeats, glui32 notify);
void glk_schannel_stop(schanid_t chan);
void glk_schannel_set_volume(schanid_t chan, glui32 vol);
void glk_sound_load_hint(glui32 snd, glui32 flag);
void glk_schannel_set_volume_ext(schanid_t chan, glui32 vol, glui32 duration, glui32 notify);
void glk_schannel_pause(schanid_t chan);
void glk_schannel_unpause(schanid_t chan);

// 0x0100 to 0x0103: hyperlinks
void glk_set_hyperlink(glui32 linkval);
void glk_set_hyperlink_stream(strid_t str, glui32 linkval);
void glk_request_hyperlink_event(winid_t win);
void glk_cancel_hyperlink_event(winid_t win);

// 0x0120 to 0x0124: Unicode buffers
glui32 glk_buffer_to_lower_case_uni(glui32 *buf, glui32 len, glui32 numchars);
// Here len is the buffer's capacity and numchars the part in use. Changing case can lengthen text,
// as when a sharp s becomes two letters, so the returned count may exceed len and must be checked
// before it is used as an index.
glui32 glk_buffer_to_upper_case_uni(glui32 *buf, glui32 len, glui32 numchars);
glui32 glk_buffer_to_title_case_uni(glui32 *buf, glui32 len, glui32 numchars, glui32 lowerrest);
glui32 glk_buffer_canon_decompose_uni(glui32 *buf, glui32 len, glui32 numchars);
glui32 glk_buffer_canon_normalize_uni(glui32 *buf, glui32 len, glui32 numchars);

// 0x0128 to 0x0141: Unicode output, input and streams
void glk_put_char_uni(glui32 ch);
void glk_put_string_uni(glui32 *s);
void glk_put_buffer_uni(glui32 *buf, glui32 len);
void glk_put_char_stream_uni(strid_t str, glui32 ch);
void glk_put_string_stream_uni(strid_t str, glui32 *s);
void glk_put_buffer_stream_uni(strid_t str, glui32 *buf, glui32 len);
glsi32 glk_get_char_stream_uni(strid_t str);
glui32 glk_get_buffer_stream_uni(strid_t str, glui32 *buf, glui32 len);
glui32 glk_get_line_stream_uni(strid_t str, glui32 *buf, glui32 len);
strid_t glk_stream_open_file_uni(frefid_t fileref, glui32 fmode, glui32 rock);
strid_t glk_stream_open_memory_uni(glui32 *buf, glui32 buflen, glui32 fmode, glui32 rock);
strid_t glk_stream_open_resource_uni(glui32 filenum, glui32 rock);
void glk_request_char_event_uni(winid_t win);
// maxlen and initlen count 32-bit elements, not bytes.
void glk_request_line_event_uni(winid_t win, glui32 *buf, glui32 maxlen, glui32 initlen);

// 0x0150, 0x0151: line input options
void glk_set_echo_line_event(winid_t win, glui32 val);
void glk_set_terminators_line_event(winid_t win, glui32 *keycodes, glui32 count);

// 0x0160 to 0x016F: date and time
void glk_current_time(glktimeval_t *time);
// Dividing by the factor lets a time fit in 32 bits: with 60 the result counts minutes. Converting
// back needs the same factor.
glsi32 glk_current_simple_time(glui32 factor);
void glk_time_to_date_utc(glktimeval_t *time, glkdate_t *date);
void glk_time_to_date_local(glktimeval_t *time, glkdate_t *date);
void glk_simple_time_to_date_utc(glsi32 time, glui32 factor, glkdate_t *date);
void glk_simple_time_to_date_local(glsi32 time, glui32 factor, glkdate_t *date);
void glk_date_to_time_utc(glkdate_t *date, glktimeval_t *time);
void glk_date_to_time_local(glkdate_t *date, glktimeval_t *time);
glsi32 glk_date_to_simple_time_utc(glkdate_t *date, glui32 factor);
glsi32 glk_date_to_simple_time_local(glkdate_t *date, glui32 factor);

// Latin-1 characters on the current stream, exactly as that many
// glk_put_char calls would put them, as one write where that is the same.
void put_latin1_run(const unsigned char *buf, glui32 len);

// What the bridge stores in each library object and retained array: a
// reference to its own record, or none.
union DispatchRock {
    // Both members share storage, and on a 64-bit system num covers only part of ptr, so read back
    // the member that was written.
    glui32 num;
    void *ptr;
};

// Hooks the bridge installs in the library. `object` is a winid_t, strid_t
// or frefid_t according to the class number.
typedef DispatchRock (*RegisterObjectHook)(void *object, glui32 objclass);
// Receives the rock that registration returned. When a file reference is destroyed this happens
// before its memory is freed, so the object is still whole.
typedef void (*UnregisterObjectHook)(void *object, glui32 objclass, DispatchRock rock);
// Announces that the library will keep using a caller's array after the call returns. The typecode
// describes the elements that len counts.
typedef DispatchRock (*RetainArrayHook)(void *array, glui32 len, const char *typecode);
typedef void (*UnretainArrayHook)(void *array, glui32 len, const char *typecode, DispatchRock rock);
// Turns a retained array into a number that can be stored; the recreate hook goes from such an
// address back to a pointer, delivered through arrayref.
typedef glui32 (*ArrayLocateHook)(void *array, glui32 len, const char *typecode, DispatchRock rock,
                                  int *elemsize);
typedef DispatchRock (*ArrayRecreateHook)(glui32 addr, glui32 len, const char *typecode,
                                          void **arrayref);

void install_object_hooks(RegisterObjectHook reg, UnregisterObjectHook unreg);
void install_array_hooks(RetainArrayHook retain, UnretainArrayHook unretain);
void install_array_locator_hooks(ArrayLocateHook locate, ArrayRecreateHook recreate);
DispatchRock get_dispatch_rock(void *object, glui32 objclass);
