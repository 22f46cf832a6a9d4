// The three output systems and the printing of characters and numbers.
//
// In the filter system every character is handed to a function of the game,
// which runs as ordinary VM code: a print operation pushes a call stub that
// records where it stopped, starts the filter function and returns to the
// execution loop; the stub brings control back here when the function
// returns. Nothing of a print operation is held on the host side between two
// characters.
#include "vm/output.h"

#include "vm/fatal.h"
#include "vm/machine.h"


// The Glk system's Unicode writer, chosen the first time the Glk system is
// selected and kept until the program ends.

static void null_output(glui32) {}

static void filter_output(glui32 ch)
{
    push_stub(0, 0);
    glui32 arg = ch;
    begin_call(vm->io_rock, 1, &arg);
}

static void filter_char_output(glui32 ch) { filter_output(ch & 0xFF); }

static void glk_char_output(glui32 ch) { glk_put_char((unsigned char)(ch & 0xFF)); }

static void glk_unicode_output(glui32 ch) { glk_put_char_uni(ch); }

static void latin1_fallback_writer(glui32 ch)
{
    glk_put_char(ch <= 0xFF ? (unsigned char)ch : (unsigned char)'?');
}

void glk_write_unichar(glui32 ch) { vm->glk_unichar_writer(ch); }

void select_output_system(glui32 mode, glui32 rock)
{
    Machine &machine = *vm;
    switch (mode) {
    case 1:
        machine.char_output = filter_char_output;
        machine.unichar_output = filter_output;
        break;
    case 2:
        if (!machine.glk_unichar_writer)
            machine.glk_unichar_writer = glk_gestalt(gestalt_Unicode, 0) ? glk_unicode_output
                                                                 : latin1_fallback_writer;
        machine.char_output = glk_char_output;
        machine.unichar_output = machine.glk_unichar_writer;
        rock = 0;
        break;
    default:
        machine.char_output = null_output;
        machine.unichar_output = null_output;
        mode = 0;
        rock = 0;
        break;
    }
    machine.io_mode = mode;
    machine.io_rock = rock;
}

void report_output_system(glui32 *mode, glui32 *rock)
{
    Machine &machine = *vm;
    *mode = machine.io_mode;
    *rock = machine.io_rock;
}

void print_char(glui32 ch) { vm->char_output(ch & 0xFF); }

void print_unichar(glui32 ch) { vm->unichar_output(ch); }

void print_number(glui32 value, int resuming, glui32 position)
{
    Machine &machine = *vm;
    // The digits are written from the end of the buffer back, the sign
    // last. The magnitude is taken unsigned so that the most negative
    // number prints exactly.
    char digits[12];
    char *text = digits + sizeof digits;
    bool negative = (value & 0x80000000u) != 0;
    glui32 magnitude = negative ? 0u - value : value;
    do {
        *--text = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (negative)
        *--text = '-';
    const glui32 len = static_cast<glui32>(digits + sizeof digits - text);

    if (machine.io_mode == 1) {
        if (!resuming) {
            push_stub(0x11, 0);
            resuming = 1;
        }
        if (position < len) {
            machine.pc = value;
            push_stub(0x12, position + 1);
            glui32 arg = (unsigned char)text[position];
            begin_call(machine.io_rock, 1, &arg);
            return;
        }
    } else if (machine.io_mode == 2 && position < len) {
        put_latin1_run(reinterpret_cast<const unsigned char *>(text) + position, len - position);
    }

    if (resuming) {
        if (!pop_print_stub().finished)
            vm_fatal("String-on-string call stub while printing number.");
    }
}
