// The dispatch call's cell layouts, family by family, against the library's
// real functions.
#include "bridge_fixture.h"

namespace bridge_test {
namespace {

// Drives dispatch_call with cells filled by hand, then reads the same array back to see where the
// library's results landed. A reference argument starts with a flag cell, and its value cells
// exist only when that flag is 1, so an absent argument moves everything after it to lower cells.
// Cells are filled with this sentinel first: a changed cell shows a write, and a sentinel
// surviving just past the last expected cell shows that the call stopped there. Cells keep their
// contents between runs, so a later layout has to overwrite or reset what an earlier one left.
constexpr glui32 sentinel = 0xDEADBEEF;

class DispatchCallTest : public BridgeTest {
protected:
    void SetUp() override
    {
        // The base goes first: it installs the bridge and opens the root window that many of the
        // calls act on.
        BridgeTest::SetUp();
        for (DispatchArgument &c : cells)
            c.uint = sentinel;
    }
    // The cell count is passed as 0 whatever the layout, so the positions checked must follow from
    // the flags in the cells alone.
    void run(glui32 number) { dispatch_call(number, 0, cells); }
    // After a 0 the next argument starts at ix + 1; after a 1 the value cells come in between.
    void flag(glui32 ix, bool present) { cells[ix].uint = present ? 1 : 0; }

    // The highest cell checked in these tests is 13, so the look past the end of a layout stays
    // inside the array.
    DispatchArgument cells[24];
};

TEST_F(DispatchCallTest, NumbersWithoutACallLeaveTheCells)
{
    for (glui32 number : {0x0002u, 0x0006u, 0x0050u, 0x0170u, 0xFFFFFFFFu}) {
        run(number);
        for (const DispatchArgument &c : cells)
            ASSERT_EQ(c.uint, sentinel) << std::hex << number;
    }
    EXPECT_EQ(captured(), "");
}

TEST_F(DispatchCallTest, GestaltExtResultFollowsTheArray)
{
    // Without the array: selector, value, flag 0, result flag, result.
    cells[0].uint = gestalt_Version;
    cells[1].uint = 0;
    flag(2, false);
    flag(3, true);
    run(0x0005);
    EXPECT_EQ(cells[4].uint, 0x00000704u);
    EXPECT_EQ(cells[5].uint, sentinel);

    // With it: flag 1, pointer, count, result flag, result in cell 6.
    glui32 arr[1] = {0};
    cells[0].uint = gestalt_CharOutput;
    cells[1].uint = 'A';
    flag(2, true);
    cells[3].array = arr;
    cells[4].uint = 1;
    flag(5, true);
    run(0x0005);
    EXPECT_EQ(arr[0], 1u);
    EXPECT_EQ(cells[6].uint, gestalt_CharOutput_ExactPrint);
    // Cell 4 was the result in the layout without the array. Here it is the count, and must still
    // be 1.
    EXPECT_EQ(cells[4].uint, 1u);
}

TEST_F(DispatchCallTest, CharactersUseTheLowByteAndStoreTheWholeResult)
{
    cells[0].uint = 0x161; // 'a' with high bits set
    run(0x00A1);
    // Comparing all 32 bits matters: storing only the low byte over the sentinel would leave
    // 0xDEADBE41 on a little-endian host.
    EXPECT_EQ(cells[2].uint, 0x41u);
    cells[0].uint = 0xC9;
    run(0x00A0);
    EXPECT_EQ(cells[2].uint, 0xE9u);
}

TEST_F(DispatchCallTest, OneOptionalOutputShiftsTheResult)
{
    // window_iterate "3Qa<Iu:Qa"
    tallow->root_window->rock = 77;
    // A null window starts the iteration. With the rock absent, its flag is cell 1, the result
    // flag cell 2 and the result cell 3; with it present, the last two move to 3 and 4.
    cells[0].opaque = nullptr;
    flag(1, false);
    flag(2, true);
    run(0x0020);
    EXPECT_EQ(cells[3].opaque, tallow->root_window);

    cells[0].opaque = nullptr;
    flag(1, true);
    flag(3, true);
    run(0x0020);
    EXPECT_EQ(cells[2].uint, 77u);
    EXPECT_EQ(cells[4].opaque, tallow->root_window);
    tallow->root_window->rock = 0;

    // style_measure "5QaIuIu<Iu:Iu": flag in cell 3, result 5 or 6.
    cells[0].opaque = tallow->root_window;
    cells[1].uint = 0;
    cells[2].uint = 0;
    flag(3, false);
    run(0x00B3);
    EXPECT_EQ(cells[5].uint, 0u);
    // Cell 5 turns from result into result flag once the measured value takes cell 4. The sentinel
    // is nonzero, so it serves as a set flag.
    cells[5].uint = sentinel;
    flag(3, true);
    cells[6].uint = sentinel;
    run(0x00B3);
    EXPECT_EQ(cells[6].uint, 0u);
}

TEST_F(DispatchCallTest, SeveralOptionalOutputsRunOnPastAbsentOnes)
{
    // window_get_size "3Qa<Iu<Iu:" with only the height.
    cells[0].opaque = tallow->root_window;
    // The absent width uses up its flag cell only, so the height's flag is cell 2 and the height
    // lands in cell 3, where its flag would be if both were present.
    flag(1, false);
    flag(2, true);
    run(0x0025);
    EXPECT_EQ(cells[3].uint, static_cast<glui32>(tallow->screen_height));
    EXPECT_EQ(cells[4].uint, sentinel);

    // With only the width.
    flag(1, true);
    flag(3, false);
    run(0x0025);
    EXPECT_EQ(cells[2].uint, static_cast<glui32>(tallow->screen_width));

    // image_get_info "4Iu<Iu<Iu:Iu": the result cell moves with each output.
    const struct {
        bool width, height;
        glui32 result_cell;
    } combos[] = {{false, false, 4}, {true, false, 5}, {false, true, 5}, {true, true, 6}};
    // The reset matters because width alone and height alone both put the result in cell 5: a 0
    // left by one would pass for the other's result.
    for (const auto &c : combos) {
        for (DispatchArgument &cell : cells)
            cell.uint = sentinel;
        glui32 ix = 0;
        cells[ix++].uint = 1;
        flag(ix++, c.width);
        if (c.width)
            ix++;
        flag(ix++, c.height);
        if (c.height)
            ix++;
        flag(ix++, true);
        // The walk has just passed the result flag, so ix is the result cell. For height alone:
        // image 0, width flag 1, height flag 2, height 3, result flag 4, result 5.
        ASSERT_EQ(ix, c.result_cell);
        run(0x00E0);
        EXPECT_EQ(cells[c.result_cell].uint, 0u);
        EXPECT_EQ(cells[c.result_cell + 1].uint, sentinel);
    }
}

TEST_F(DispatchCallTest, TwoArraysHaveFourLayouts)
{
    // schannel_play_multi "4>+#Qd>+#IuIu:Iu"
    void *chans[2] = {nullptr, nullptr};
    glui32 sounds[2] = {1, 2};
    // Bit 0 of the mask supplies the channels and bit 1 the sounds. Each array present adds a
    // pointer and a count, so the result is in cell 4, 6, 6 and 8 for masks 0 to 3.
    for (int mask = 0; mask < 4; mask++) {
        for (DispatchArgument &cell : cells)
            cell.uint = sentinel;
        glui32 ix = 0;
        flag(ix++, mask & 1);
        if (mask & 1) {
            cells[ix++].array = chans;
            cells[ix++].uint = 2;
        }
        // mask & 2 yields 2, but the bool parameter turns it into true, so the flag cell still
        // gets 1.
        flag(ix++, mask & 2);
        if (mask & 2) {
            cells[ix++].array = sounds;
            cells[ix++].uint = 2;
        }
        cells[ix++].uint = 0; // notify
        flag(ix++, true);
        run(0x00F7);
        EXPECT_EQ(cells[ix].uint, 0u) << mask;
        EXPECT_EQ(cells[ix + 1].uint, sentinel) << mask;
    }
}

TEST_F(DispatchCallTest, StreamCloseFillsItsResultOnlyWhenAsked)
{
    // stream_open_memory "4&#!CnIuIu:Qb" without a buffer: flag 0, mode, rock.
    flag(0, false);
    cells[1].uint = filemode_Write;
    cells[2].uint = 5;
    flag(3, true);
    run(0x0043);
    strid_t str = static_cast<strid_t>(cells[4].opaque);
    ASSERT_NE(str, nullptr);
    glui32 id = id_for_stream(str);
    ASSERT_NE(id, 0u);

    glk_put_string_stream(str, const_cast<char *>("abc"));
    cells[0].opaque = str;
    flag(1, true);
    run(0x0044);
    // The read count replaces the rock 5 left in cell 2, and the write count, 3 for "abc",
    // replaces the flag 1 left in cell 3.
    EXPECT_EQ(cells[2].uint, 0u);
    EXPECT_EQ(cells[3].uint, 3u);
    EXPECT_EQ(stream_for_id(id), nullptr);

    // Again with the flag 0: closed, and no cell written.
    flag(0, false);
    cells[1].uint = filemode_Write;
    cells[2].uint = 5;
    flag(3, true);
    run(0x0043);
    str = static_cast<strid_t>(cells[4].opaque);
    // The ID is taken while the stream is open, so the check after the close needs only the number
    // and never looks into the closed stream.
    id = id_for_stream(str);
    for (DispatchArgument &cell : cells)
        cell.uint = sentinel;
    cells[0].opaque = str;
    flag(1, false);
    run(0x0044);
    EXPECT_EQ(stream_for_id(id), nullptr);
    EXPECT_EQ(cells[2].uint, sentinel);
    EXPECT_EQ(cells[3].uint, sentinel);
}

TEST_F(DispatchCallTest, EventStructuresComeBackInFieldCells)
{
    // select_poll "1<+[4IuQaIuIu]:": flag, then type, window, val1, val2.
    flag(0, true);
    run(0x00C1);
    EXPECT_EQ(cells[1].uint, evtype_None);
    EXPECT_EQ(cells[2].opaque, nullptr);
    EXPECT_EQ(cells[3].uint, 0u);
    EXPECT_EQ(cells[4].uint, 0u);
    EXPECT_EQ(cells[5].uint, sentinel);

    // cancel_line_event "2Qa<[4IuQaIuIu]:": window, flag, event in 2 to 5.
    for (DispatchArgument &cell : cells)
        cell.uint = sentinel;
    cells[0].opaque = tallow->root_window;
    // No line input was requested, so the event is evtype_None. With the flag 0 even that is not
    // stored, and cell 2 keeps the sentinel for the second run.
    flag(1, false);
    run(0x00D1);
    EXPECT_EQ(cells[2].uint, sentinel);
    flag(1, true);
    run(0x00D1);
    EXPECT_EQ(cells[2].uint, evtype_None);
    EXPECT_EQ(cells[6].uint, sentinel);
}

// Stores the fields from cell ix upwards in the order year, month, day, weekday, hour, minute,
// second, microsecond. The index is a copy, so the caller's own does not move.
void put_date(DispatchArgument *cells, glui32 ix, std::initializer_list<glsi32> fields)
{
    for (glsi32 f : fields)
        cells[ix++].uint = static_cast<glui32>(f);
}

TEST_F(DispatchCallTest, DateStructuresGoInAndOutWithARunningIndex)
{
    // date_to_simple_time_utc "3>+[8...]Iu:Is": date in 1-8, factor 9, result 11.
    flag(0, true);
    // The weekday is given as 0 although 2 January 1970 was a Friday; the result, one day of 86400
    // seconds, does not depend on it.
    put_date(cells, 1, {1970, 1, 2, 0, 0, 0, 0, 0});
    cells[9].uint = 1;
    flag(10, true);
    run(0x016E);
    EXPECT_EQ(cells[11].uint, 86400u);
    EXPECT_EQ(cells[12].uint, sentinel);

    // time_to_date_utc "2>+[3IsIuIs]<+[8...]:": time 1-3, flag 4, date 5-12.
    for (DispatchArgument &cell : cells)
        cell.uint = sentinel;
    flag(0, true);
    // The time is a high word, a low word and microseconds. The high word is 0 because the seconds
    // fit in the low one.
    cells[1].uint = 0;
    cells[2].uint = 365 * 86400 + 3600; // 1971-01-01 01:00:00, a Friday
    cells[3].uint = 250;
    flag(4, true);
    run(0x0168);
    const glui32 date[8] = {1971, 1, 1, 5, 1, 0, 0, 250};
    for (glui32 i = 0; i < 8; i++)
        EXPECT_EQ(cells[5 + i].uint, date[i]) << i;
    EXPECT_EQ(cells[13].uint, sentinel);

    // simple_time_to_date_utc "3IsIu<+[8...]:": time, factor, flag, date 3-10.
    for (DispatchArgument &cell : cells)
        cell.uint = sentinel;
    // 1 times the factor 86400 is one day after the epoch, hence year 1970 in cell 3 and day 2 in
    // cell 5.
    cells[0].uint = 1;
    cells[1].uint = 86400;
    flag(2, true);
    run(0x016A);
    EXPECT_EQ(cells[3].uint, 1970u);
    EXPECT_EQ(cells[5].uint, 2u);
    EXPECT_EQ(cells[11].uint, sentinel);

    // date_to_time_utc "2>+[8...]<+[3IsIuIs]:": date 1-8, flag 9, time 10-12.
    for (DispatchArgument &cell : cells)
        cell.uint = sentinel;
    flag(0, true);
    // One minute and five seconds past the epoch give 65 in the low word, and the 7 microseconds
    // pass through unchanged.
    put_date(cells, 1, {1970, 1, 1, 0, 0, 1, 5, 7});
    flag(9, true);
    run(0x016C);
    EXPECT_EQ(cells[10].uint, 0u);
    EXPECT_EQ(cells[11].uint, 65u);
    EXPECT_EQ(cells[12].uint, 7u);
    EXPECT_EQ(cells[13].uint, sentinel);
}

} // namespace
} // namespace bridge_test
