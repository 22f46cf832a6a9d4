// The dispatch tables: class, constant and function rows, lookups by number,
// prototypes, and the modifier scan of the prototype grammar.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "bridge/dispatch.h"

namespace {

// Checks the dispatch tables as plain data, with no bridge, session or window. Rows are read by
// index up to their count, where the lookup returns null, and functions are also looked up by
// number, which must lead back to the same row. Prototype strings are compared with the function
// rows, and the last test runs the modifier scan that splits such strings into arguments. The
// counts and end rows are fixed here, so adding or removing a row means changing these numbers
// too.
TEST(DispatchTables, ClassRowsInTableOrderWithLetterNumbers)
{
    ASSERT_EQ(dispatch_class_count(), 4u);
    const struct {
        const char *name;
        glui32 number;
    } expected[] = {{"fileref", 2}, {"schannel", 3}, {"stream", 1}, {"window", 0}};
    // Rows are sorted by name while the numbers follow the class letters of the prototypes, a for
    // window up to d for schannel, so a row's index is not its class number.
    for (glui32 i = 0; i < 4; i++) {
        const DispatchClass *row = dispatch_class_at(i);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, expected[i].name);
        EXPECT_EQ(row->number, expected[i].number);
    }
    EXPECT_EQ(dispatch_class_at(4), nullptr);
    EXPECT_EQ(dispatch_class_at(0xFFFFFFFF), nullptr);
}

TEST(DispatchTables, ConstantRowsAreGroupedAndEndAtTheirCount)
{
    ASSERT_EQ(dispatch_constant_count(), 125u);
    EXPECT_STREQ(dispatch_constant_at(0)->name, "evtype_Arrange");
    EXPECT_EQ(dispatch_constant_at(0)->value, 5u);
    EXPECT_STREQ(dispatch_constant_at(124)->name, "wintype_TextGrid");
    EXPECT_EQ(dispatch_constant_at(124)->value, 4u);
    EXPECT_EQ(dispatch_constant_at(125), nullptr);

    std::set<std::string> names;
    // Both start at 0, so if neither name is found the final comparison is 0 against 1 and fails.
    glui32 inline_up = 0, margin_right = 0;
    for (glui32 i = 0; i < dispatch_constant_count(); i++) {
        const DispatchConstant *row = dispatch_constant_at(i);
        names.insert(row->name);
        if (std::strcmp(row->name, "imagealign_InlineUp") == 0)
            inline_up = i;
        if (std::strcmp(row->name, "imagealign_MarginRight") == 0)
            margin_right = i;
        if (std::strcmp(row->name, "keycode_Func12") == 0) {
            EXPECT_EQ(row->value, 0xFFFFFFE4u);
        }
        if (std::strcmp(row->name, "fileusage_TextMode") == 0) {
            EXPECT_EQ(row->value, 0x100u);
        }
    }
    // The set drops repeats, so a size equal to the row count means that no name occurs twice.
    EXPECT_EQ(names.size(), 125u);
    // imagealign_InlineUp stands last in its group, right after MarginRight.
    EXPECT_EQ(inline_up, margin_right + 1);
}

TEST(DispatchTables, EveryRowIsFoundByItsNumber)
{
    ASSERT_EQ(dispatch_function_count(), 123u);
    for (glui32 i = 0; i < dispatch_function_count(); i++) {
        const DispatchFunction *row = dispatch_function_at(i);
        ASSERT_NE(row, nullptr);
        // Compares pointers, not contents: the lookup must return the table's own row.
        EXPECT_EQ(dispatch_function_by_id(row->number), row) << std::hex << row->number;
        // The first row has no predecessor, and i - 1 would wrap around. The strict comparison
        // after it also rules out two rows with the same number.
        if (i > 0) {
            EXPECT_LT(dispatch_function_at(i - 1)->number, row->number);
        }
    }
    EXPECT_EQ(dispatch_function_at(123), nullptr);
    EXPECT_EQ(dispatch_function_at(0)->number, 0x0001u);
    EXPECT_EQ(dispatch_function_at(122)->number, 0x016Fu);
}

TEST(DispatchTables, NumbersOutsideTheTableFindNothing)
{
    // Takes one number below the first row, two in gaps, one just above the last row 0x016F, and
    // the largest possible.
    for (glui32 number : {0x0000u, 0x0006u, 0x0050u, 0x0170u, 0xFFFFFFFFu})
        EXPECT_EQ(dispatch_function_by_id(number), nullptr) << std::hex << number;
}

TEST(DispatchTables, RowsNameTheLibraryFunction)
{
    const DispatchFunction *open = dispatch_function_by_id(0x0023);
    ASSERT_NE(open, nullptr);
    EXPECT_STREQ(open->name, "window_open");
    // Entries are kept under one common function pointer type, so the address is cast to it for
    // comparison. A caller has to cast back to the real signature before calling.
    EXPECT_EQ(open->entry, reinterpret_cast<void (*)()>(&glk_window_open));
    const DispatchFunction *last = dispatch_function_by_id(0x016F);
    EXPECT_STREQ(last->name, "date_to_simple_time_local");
    EXPECT_EQ(last->entry, reinterpret_cast<void (*)()>(&glk_date_to_simple_time_local));
}

TEST(DispatchTables, PrototypesExistExactlyForTheRows)
{
    // The sweep runs past the last row, so it covers the gaps between rows as well as the numbers
    // after them.
    for (glui32 number = 0; number <= 0x0200; number++) {
        const DispatchFunction *row = dispatch_function_by_id(number);
        const char *proto = dispatch_prototype(number);
        // 0x0002 must have no prototype, whether or not it has a row.
        if (row && number != 0x0002)
            EXPECT_NE(proto, nullptr) << std::hex << number;
        else
            EXPECT_EQ(proto, nullptr) << std::hex << number;
    }
    EXPECT_EQ(dispatch_prototype(0xFFFFFFFF), nullptr);
    // The leading number counts the result as well: five arguments and a window make 6. A
    // structure counts once however many fields it has, and a colon with nothing after it means no
    // result.
    EXPECT_STREQ(dispatch_prototype(0x0023), "6QaIuIuIuIu:Qa");
    EXPECT_STREQ(dispatch_prototype(0x00C0), "1<+[4IuQaIuIu]:");
    EXPECT_STREQ(dispatch_prototype(0x016E), "3>+[8IsIsIsIsIsIsIsIs]Iu:Is");
}

// The cases fill these members by position, and seven are bools in a row, so reordering them would
// change the cases without a compile error.
struct FormCase {
    const char *text;
    bool reference, input, output, result, may_be_null, array, retained;
    char type;
};

TEST(DispatchTables, ModifierScanSetsFlagsAndStopsAtTheType)
{
    // No modifier leaves may_be_null true and + clears it, as "&#!Iu" and "&+#!Cn" show. A result
    // is not nullable even without a +, and it counts as an output reference.
    const FormCase cases[] = {
        {"Iu", false, false, false, false, true, false, false, 'I'},
        {"<Iu", true, false, true, false, true, false, false, 'I'},
        {">+#Cn", true, true, false, false, false, true, false, 'C'},
        {"&+#!Cn", true, true, true, false, false, true, true, 'C'},
        {"&#!Iu", true, true, true, false, true, true, true, 'I'},
        {":Qa", true, false, true, true, false, false, false, 'Q'},
        {"<+[4IuQaIuIu]", true, false, true, false, false, false, false, '['},
        {"S", false, false, false, false, true, false, false, 'S'},
    };
    for (const FormCase &c : cases) {
        const char *p = c.text;
        ArgumentForm form = read_argument_form(p);
        // The scan moves p past the modifiers but leaves the type letter unread: for ">+#Cn" it
        // advances three characters and stops at C.
        EXPECT_EQ(*p, c.type) << c.text;
        EXPECT_EQ(form.reference, c.reference) << c.text;
        EXPECT_EQ(form.input, c.input) << c.text;
        EXPECT_EQ(form.output, c.output) << c.text;
        EXPECT_EQ(form.result, c.result) << c.text;
        EXPECT_EQ(form.may_be_null, c.may_be_null) << c.text;
        EXPECT_EQ(form.array, c.array) << c.text;
        EXPECT_EQ(form.retained, c.retained) << c.text;
    }
}

} // namespace
