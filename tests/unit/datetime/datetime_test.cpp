// The Glk date and time calls, in UTC and in time zones set by the tests.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "glk/glk.h"
#include "test_session.h"

namespace {

// The calls' error lines go through the current library.

glktimeval_t timeval_of(int64_t seconds, glsi32 microsec = 0)
{
    glktimeval_t t;
    // The shift carries the sign into the high word and the mask keeps the low 32 bits, so -1
    // becomes high_sec -1 and low_sec 0xFFFFFFFF.
    t.high_sec = static_cast<glsi32>(seconds >> 32);
    t.low_sec = static_cast<glui32>(static_cast<uint64_t>(seconds) & 0xFFFFFFFFu);
    t.microsec = microsec;
    return t;
}

// Inverse of timeval_of. Multiplying avoids shifting a negative number left: high_sec -1 with
// low_sec 0xFFFFFFFF gives -4294967296 + 4294967295 = -1.
int64_t seconds_of(const glktimeval_t &t)
{
    return static_cast<int64_t>(t.high_sec) * INT64_C(0x100000000) + t.low_sec;
}

// The weekday is left at 0 whatever the date, so the date-to-time tests also show that the calls
// do not depend on it: 1970-01-01 was a Thursday, 4, and still has to convert to second 0.
glkdate_t date_of(glsi32 year, glsi32 month, glsi32 day, glsi32 hour = 0, glsi32 minute = 0,
                  glsi32 second = 0, glsi32 microsec = 0)
{
    return glkdate_t{year, month, day, 0, hour, minute, second, microsec};
}

// "YYYY-MM-DD wD HH:MM:SS.uuuuuu"
std::string show(const glkdate_t &d)
{
    char buf[96];
    // The widths are minimums, so values out of range stay visible: 1234567 microseconds print as
    // seven digits and -5 as -00005.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d w%d %02d:%02d:%02d.%06d", d.year, d.month, d.day,
                  d.weekday, d.hour, d.minute, d.second, d.microsec);
    return buf;
}

std::string utc_date(int64_t seconds, glsi32 microsec = 0)
{
    glktimeval_t t = timeval_of(seconds, microsec);
    glkdate_t d{};
    glk_time_to_date_utc(&t, &d);
    return show(d);
}

// The result depends on the zone in force, so a test must call use_zone first.
std::string local_date(int64_t seconds)
{
    glktimeval_t t = timeval_of(seconds);
    glkdate_t d{};
    glk_time_to_date_local(&t, &d);
    return show(d);
}

// Sets TZ for one test and puts the earlier value back afterwards.
class TimeZone : public testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because a later setenv may invalidate the pointer that
        // getenv returned. had_tz keeps an unset TZ apart from one set to an empty string.
        const char *old = std::getenv("TZ");
        had_tz = old != nullptr;
        if (had_tz)
            saved = old;
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own zone state, so it has to read the restored variable again or
        // later tests would run in this test's zone.
        tzset();
    }
    // Changing the variable alone is not enough, since localtime_r need not look at TZ again;
    // tzset makes the change take effect.
    static void use_zone(const char *zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    static bool have_zone_file(const char *zone)
    {
        struct stat st;
        return stat((std::string("/usr/share/zoneinfo/") + zone).c_str(), &st) == 0;
    }
    bool had_tz = false;
    std::string saved;
};

TEST(DateTimeUtc, TimeToDate)
{
    const struct {
        int64_t seconds;
        glsi32 microsec;
        // Expected text in the format of show(). The digit after w counts from Sunday as 0, so w4
        // is a Thursday.
        const char *date;
    } cases[] = {
        {0, 0, "1970-01-01 w4 00:00:00.000000"},
        {-1, 0, "1969-12-31 w3 23:59:59.000000"},
        {-301276800, 0, "1960-06-15 w3 00:00:00.000000"},
        {-568080000, 0, "1952-01-01 w2 00:00:00.000000"},
        {-568080001, 0, "1951-12-31 w1 23:59:59.000000"},
        {-2145916800, 0, "1902-01-01 w3 00:00:00.000000"},
        // Before 1902: the true date.
        {-2145916801, 0, "1901-12-31 w2 23:59:59.000000"},
        {INT64_C(-5364662400), 0, "1800-01-01 w3 00:00:00.000000"},
        {INT64_C(-62135596800), 0, "0001-01-01 w1 00:00:00.000000"},
        // Past the 32-bit second count.
        {INT64_C(0x80000000), 0, "2038-01-19 w2 03:14:08.000000"},
        {INT64_C(4107542400), 0, "2100-03-01 w1 00:00:00.000000"},
        {951782400, 0, "2000-02-29 w2 00:00:00.000000"},
        // The microseconds pass through as they are.
        {0, 1234567, "1970-01-01 w4 00:00:00.1234567"},
        {0, -5, "1970-01-01 w4 00:00:00.-00005"},
        // Times the calendar cannot hold give second 0.
        {INT64_MAX, 7, "1970-01-01 w4 00:00:00.000007"},
        {INT64_MIN, 0, "1970-01-01 w4 00:00:00.000000"},
    };
    // For INT64_MAX only the seconds fall back to 0; the 7 microseconds must still come through.
    // The second count is streamed to name the failing row.
    for (const auto &c : cases)
        EXPECT_EQ(utc_date(c.seconds, c.microsec), c.date) << c.seconds;
}

TEST(DateTimeUtc, SimpleTimeToDate)
{
    glkdate_t d{};
    // The count is multiplied by the factor before conversion: -1 * 86400 is the midnight that
    // starts the last day of 1969, and -1 * 60 below is 23:59:00 on that day.
    glk_simple_time_to_date_utc(-1, 86400, &d);
    EXPECT_EQ(show(d), "1969-12-31 w3 00:00:00.000000");
    glk_simple_time_to_date_utc(-1, 60, &d);
    EXPECT_EQ(show(d), "1969-12-31 w3 23:59:00.000000");
    glk_simple_time_to_date_utc(INT32_MAX, 1, &d);
    EXPECT_EQ(show(d), "2038-01-19 w2 03:14:07.000000");
    // The product is taken in 64 bits.
    glk_simple_time_to_date_utc(0x100000, 0x10000, &d);
    // 0x100000 * 0x10000 is 2^36; cut to 32 bits it would be 0 and show the epoch.
    EXPECT_EQ(show(d), utc_date(INT64_C(0x1000000000)));
    // The factor is unsigned. Read as -1 it would give 2^31 seconds, a date in 2038; as 0xFFFFFFFF
    // it gives a year far outside the calendar, and so second 0.
    glk_simple_time_to_date_utc(INT32_MIN, 0xFFFFFFFF, &d);
    EXPECT_EQ(show(d), "1970-01-01 w4 00:00:00.000000");
    // A factor of 0 is the epoch.
    glk_simple_time_to_date_utc(12345, 0, &d);
    EXPECT_EQ(show(d), "1970-01-01 w4 00:00:00.000000");
}

TEST(DateTimeUtc, DateToTime)
{
    const struct {
        glkdate_t date;
        // Seconds and microseconds after folding, with microsec in 0 to 999999. INT32_MIN
        // microseconds, for example, are -2148 * 1000000 + 516352. February 30, 1999 counts on to
        // March 2, which is day 10652 after the epoch, or 920332800 seconds.
        int64_t seconds;
        glsi32 microsec;
    } cases[] = {
        {date_of(1970, 1, 1), 0, 0},
        {date_of(1960, 6, 15), -301276800, 0},
        {date_of(1901, 12, 31, 23, 59, 59), -2145916801, 0},
        {date_of(1800, 1, 1), INT64_C(-5364662400), 0},
        {date_of(2100, 3, 1), INT64_C(4107542400), 0},
        // Microseconds fold into the seconds, rounding toward minus infinity.
        {date_of(1970, 1, 1, 0, 0, 0, 1500000), 1, 500000},
        {date_of(1970, 1, 1, 0, 0, 0, -1), -1, 999999},
        {date_of(1970, 1, 1, 0, 0, 0, -1000000), -1, 0},
        {date_of(1970, 1, 1, 0, 0, 0, -1000001), -2, 999999},
        {date_of(1970, 1, 1, 0, 0, 0, INT32_MIN), -2148, 516352},
        // Fields out of range are normalized.
        {date_of(1999, 2, 30), 920332800, 0},
        {date_of(1970, 13, 1), 31536000, 0},
        {date_of(1970, 1, 1, 0, 0, -1), -1, 0},
        {date_of(1970, 1, 1, 0, 0, INT32_MAX, INT32_MAX), INT64_C(2147483647) + 2147, 483647},
        {date_of(1970, 1, 1, 0, 0, INT32_MIN, INT32_MIN), INT64_C(-2147483648) - 2148, 516352},
        {date_of(1970, 0, 1), -2678400, 0},
        // A year that the calendar cannot hold gives the error value -1.
        {date_of(INT32_MIN, 1, 1), -1, 0},
    };
    for (const auto &c : cases) {
        // The call takes a pointer to a non-const date, so it gets a copy of the const table row.
        glkdate_t date = c.date;
        glktimeval_t t{};
        glk_date_to_time_utc(&date, &t);
        EXPECT_EQ(seconds_of(t), c.seconds) << show(c.date);
        EXPECT_EQ(t.microsec, c.microsec) << show(c.date);
    }
    glkdate_t date = date_of(1960, 6, 15);
    glktimeval_t t{};
    glk_date_to_time_utc(&date, &t);
    // A time before 1970 needs a sign-extended high word; with 0 there, the low word would read as
    // a date after 2100.
    EXPECT_EQ(t.high_sec, -1);
}

// Extreme field values convert without fault, in both directions.
TEST(DateTimeUtc, ExtremeFields)
{
    const glsi32 extremes[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
    // One field at a time takes each extreme while the others stay at 1970-01-01, which makes 40
    // dates.
    for (int field = 0; field < 8; field++) {
        for (glsi32 v : extremes) {
            glkdate_t date = date_of(1970, 1, 1);
            (&date.year)[field] = v;
            glktimeval_t t{};
            glk_date_to_time_utc(&date, &t);
            // Whatever the seconds turn out to be, the microseconds must be folded into their
            // normal range, even for INT32_MIN.
            EXPECT_GE(t.microsec, 0);
            EXPECT_LE(t.microsec, 999999);
            // This overwrites t, so the conversions back start from the local result. From here on
            // nothing is compared, as local results vary with the machine's zone; the calls only
            // have to return.
            glk_date_to_time_local(&date, &t);
            glk_date_to_simple_time_utc(&date, 1);
            glk_date_to_simple_time_local(&date, 0xFFFFFFFF);
            glkdate_t back{};
            glk_time_to_date_utc(&t, &back);
            glk_time_to_date_local(&t, &back);
        }
    }
}

TEST(DateTimeUtc, RoundTrip)
{
    // From the start of year 1 to the last second of 9999, with neighbours on both sides of 1902
    // and of the epoch.
    const int64_t times[] = {INT64_C(-62135596800), INT64_C(-5364662400), -2145916801, -2145916800,
                             -568080000, -1, 0, 1, 951782400, INT64_C(0x80000000), INT64_C(253402300799)};
    for (int64_t s : times) {
        glktimeval_t t = timeval_of(s, 250);
        glkdate_t d{};
        glk_time_to_date_utc(&t, &d);
        glktimeval_t back{};
        glk_date_to_time_utc(&d, &back);
        EXPECT_EQ(seconds_of(back), s);
        EXPECT_EQ(back.microsec, 250);
    }
}

TEST(DateTimeUtc, SimpleTimeAndFactor)
{
    glkdate_t date = date_of(1969, 12, 31, 23, 59, 59);
    // Second -1 gives -1 for all three factors because the division rounds down; truncation would
    // give 0 for 60 and 86400.
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 60), -1);
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 1), -1);
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 86400), -1);
    date = date_of(1970, 1, 1, 0, 1, 0);
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 60), 1);
    // The fraction is dropped, not rounded up: 59.999999 seconds are still minute 0.
    date = date_of(1970, 1, 1, 0, 0, 59, 999999);
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 60), 0);
    // The result is cut to 32 bits.
    date = date_of(2106, 2, 7, 6, 28, 16);  // 2^32 seconds
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 1), 0);
    // The division comes before the cut: 2^32 / 2 is 2^31, which wraps to INT32_MIN. Cutting first
    // would give 0.
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 2), INT32_MIN);

    // Capturing has to start before the calls with factor 0, each of which returns 0 and prints
    // one line. The expected text lists those lines in call order.
    testing::internal::CaptureStdout();
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 0), 0);
    EXPECT_EQ(glk_date_to_simple_time_local(&date, 0), 0);
    EXPECT_EQ(glk_current_simple_time(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Glk library error: date_to_simple_time_utc: factor cannot be zero.\n"
              "Glk library error: date_to_simple_time_local: factor cannot be zero.\n"
              "Glk library error: current_simple_time: factor cannot be zero.\n");
}

// The bounds come from the same clock the library reads: time() may run on a
// coarser clock that lags a second boundary behind it.
static int64_t clock_seconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec);
}

TEST(DateTimeClock, CurrentTimeAgreesWithTheSystemClock)
{
    // The library's readings are bracketed by two of the test's own, so a second or minute that
    // turns over during the test does not make it fail.
    int64_t before = clock_seconds();
    glktimeval_t now{};
    glk_current_time(&now);
    glsi32 minutes = glk_current_simple_time(60);
    int64_t after = clock_seconds();
    EXPECT_GE(seconds_of(now), before);
    EXPECT_LE(seconds_of(now), after);
    EXPECT_GE(now.microsec, 0);
    EXPECT_LT(now.microsec, 1000000);
    EXPECT_GE(minutes, static_cast<glsi32>(before / 60));
    EXPECT_LE(minutes, static_cast<glsi32>(after / 60));
}

TEST_F(TimeZone, LocalConversionsFollowTheZone)
{
    // A POSIX rule string needs no zone file. The 5 means five hours behind UTC; daylight time
    // runs from the second Sunday in March to the first Sunday in November.
    use_zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(local_date(0), "1969-12-31 w3 19:00:00.000000");
    EXPECT_EQ(local_date(1593604800), "2020-07-01 w3 08:00:00.000000");  // daylight time
    EXPECT_EQ(local_date(-314366400), "1960-01-15 w5 07:00:00.000000");
    EXPECT_EQ(local_date(-2145916801), "1901-12-31 w2 18:59:59.000000");

    const struct {
        glkdate_t date;
        int64_t seconds;
        // Expected simple time for factor 60, rounded down. In the last row one microsecond before
        // the epoch is second -1 and also minute -1.
        glsi32 minutes;
    } cases[] = {
        {date_of(2020, 7, 1, 8), 1593604800, 26560080},
        {date_of(2020, 1, 1, 7), 1577880000, 26298000},
        {date_of(1960, 1, 15, 7), -314366400, -5239440},
        {date_of(1969, 12, 31, 19, 0, 0, -1), -1, -1},
    };
    for (const auto &c : cases) {
        glkdate_t date = c.date;
        glktimeval_t t{};
        glk_date_to_time_local(&date, &t);
        EXPECT_EQ(seconds_of(t), c.seconds) << show(c.date);
        EXPECT_EQ(glk_date_to_simple_time_local(&date, 60), c.minutes) << show(c.date);
    }

    glkdate_t d{};
    // -86400 is midnight UTC on December 31, which is 19:00 on the 30th in this zone.
    glk_simple_time_to_date_local(-1, 86400, &d);
    EXPECT_EQ(show(d), "1969-12-30 w2 19:00:00.000000");
    glktimeval_t huge = timeval_of(INT64_MAX);
    glk_time_to_date_local(&huge, &d);
    // The fallback to second 0 happens before the zone is applied, so the epoch appears in local
    // time.
    EXPECT_EQ(show(d), "1969-12-31 w3 19:00:00.000000");
}

// A UTC conversion leaves TZ alone, so later local conversions still see it.
TEST_F(TimeZone, UtcConversionLeavesTheZoneInForce)
{
    // The POSIX sign is reversed: -9 means nine hours ahead of UTC.
    use_zone("JST-9");
    std::string before = local_date(0);
    EXPECT_EQ(before, "1970-01-01 w4 09:00:00.000000");

    glkdate_t date = date_of(1960, 6, 15);
    glktimeval_t t{};
    glk_date_to_time_utc(&date, &t);
    EXPECT_EQ(seconds_of(t), -301276800);
    EXPECT_EQ(glk_date_to_simple_time_utc(&date, 1), -301276800);
    glkdate_t d{};
    glk_time_to_date_utc(&t, &d);

    const char *tz = std::getenv("TZ");
    ASSERT_NE(tz, nullptr);
    EXPECT_STREQ(tz, "JST-9");
    // The variable can be intact while the C library's zone state has changed, so a local
    // conversion in each direction is checked as well.
    EXPECT_EQ(local_date(0), before);
    glkdate_t local = date_of(1970, 1, 1, 9);
    glk_date_to_time_local(&local, &t);
    EXPECT_EQ(seconds_of(t), 0);
}

// With the zone database, times before 1970 follow the zone's own history.
TEST_F(TimeZone, ZoneFileHistory)
{
    // Without the file the C library would typically fall back to UTC, and the expected hours
    // would be wrong.
    if (!have_zone_file("Europe/Berlin"))
        GTEST_SKIP() << "no zone database";
    use_zone("Europe/Berlin");
    EXPECT_EQ(local_date(1610712000), "2021-01-15 w5 13:00:00.000000");
    EXPECT_EQ(local_date(1626350400), "2021-07-15 w4 14:00:00.000000");
    // Noon UTC shows as 13:00, one hour ahead. Today's summer rule applied to 1960 would give
    // 14:00, as in the 2021 line above.
    EXPECT_EQ(local_date(-299851200), "1960-07-01 w5 13:00:00.000000");  // no summer time then
    glkdate_t date = date_of(2021, 7, 15, 14);
    glktimeval_t t{};
    glk_date_to_time_local(&date, &t);
    EXPECT_EQ(seconds_of(t), 1626350400);
}

}  // namespace
