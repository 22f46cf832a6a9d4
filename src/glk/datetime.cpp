// The Glk date and time calls, on the C library's clock and its 64-bit
// calendar conversions. Those conversions handle times before 1970 directly,
// so every representable time converts to its true date; UTC conversions use
// gmtime_r and timegm and never touch the environment, so the host's TZ
// stays in force for every local conversion.

#include <sys/time.h>

#include <climits>
#include <cstdint>
#include <ctime>

#include "glk/glk.h"
#include "glk/library.h"

static_assert(sizeof(time_t) >= 8, "the calendar conversions need a 64-bit time_t");

// Division by a positive factor that rounds toward minus infinity: -1 second
// in units of 60 seconds is -1.
static int64_t floor_divide(int64_t t, glui32 factor)
{
    if (t >= 0)
        return t / factor;
    return -((-(t + 1)) / factor) - 1;
}

static int64_t floor_mod(int64_t t, glui32 factor)
{
    return t - floor_divide(t, factor) * factor;
}

static bool read_clock(int64_t *seconds, int64_t *microseconds)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return false;
    *seconds = static_cast<int64_t>(tv.tv_sec);
    *microseconds = static_cast<int64_t>(tv.tv_usec);
    return true;
}

static int64_t seconds_of(const glktimeval_t *time)
{
    return static_cast<int64_t>(time->high_sec) * INT64_C(0x100000000) + time->low_sec;
}

static void store_seconds(glktimeval_t *time, int64_t t, glsi32 microsec)
{
    time->high_sec = static_cast<glsi32>(t >> 32);
    time->low_sec = static_cast<glui32>(static_cast<uint64_t>(t) & 0xFFFFFFFFu);
    time->microsec = microsec;
}

// Converts t to broken-down time in UTC or local time. A time the platform
// cannot represent (or whose year does not fit a glkdate_t) converts as
// second 0 instead.
static void break_down_time(int64_t t, bool utc, struct tm *out)
{
    if (!utc)
        tzset();
    time_t value = static_cast<time_t>(t);
    struct tm *done = utc ? gmtime_r(&value, out) : localtime_r(&value, out);
    if (done == nullptr || out->tm_year > INT32_MAX - 1900) {
        value = 0;
        if (utc)
            gmtime_r(&value, out);
        else
            localtime_r(&value, out);
    }
}

static void date_from_tm(const struct tm *tm, glkdate_t *date)
{
    date->year = tm->tm_year + 1900;
    date->month = tm->tm_mon + 1;
    date->day = tm->tm_mday;
    date->weekday = tm->tm_wday;
    date->hour = tm->tm_hour;
    date->minute = tm->tm_min;
    date->second = tm->tm_sec;
}

static bool fits_int(int64_t v)
{
    return v >= INT_MIN && v <= INT_MAX;
}

// Moves the whole units of a field that does not fit an int into the next
// larger field, leaving the field within 0 to base - 1.
static void carry(int64_t *field, int64_t *larger, glui32 base)
{
    if (fits_int(*field))
        return;
    *larger += floor_divide(*field, base);
    *field = floor_mod(*field, base);
}

// Fills a broken-down time from the date and returns the microseconds
// normalized to 0 to 999999, the seconds absorbing the rest (rounding toward
// minus infinity). Fields out of their usual range are left for the
// conversion to normalize; *ok turns false for a date so far out that the
// broken-down time cannot hold it.
static glsi32 tm_from_date(const glkdate_t *date, struct tm *tm, bool *ok)
{
    int64_t year = static_cast<int64_t>(date->year) - 1900;
    int64_t month = static_cast<int64_t>(date->month) - 1;
    int64_t day = date->day;
    int64_t hour = date->hour;
    int64_t minute = date->minute;
    int64_t second = date->second;

    int64_t m = date->microsec;
    if (m >= 1000000) {
        second += m / 1000000;
        m = m % 1000000;
    } else if (m < 0) {
        second += -((-m - 1) / 1000000) - 1;
        m = 999999 - ((-m - 1) % 1000000);
    }

    carry(&second, &minute, 60);
    carry(&minute, &hour, 60);
    carry(&hour, &day, 24);
    carry(&month, &year, 12);

    *tm = {};
    *ok = fits_int(day) && fits_int(year);
    if (*ok) {
        tm->tm_year = static_cast<int>(year);
        tm->tm_mon = static_cast<int>(month);
        tm->tm_mday = static_cast<int>(day);
        tm->tm_hour = static_cast<int>(hour);
        tm->tm_min = static_cast<int>(minute);
        tm->tm_sec = static_cast<int>(second);
        tm->tm_wday = date->weekday;
    }
    return static_cast<glsi32>(m);
}

// Local broken-down time to seconds; -1 when the conversion fails.
static int64_t make_time(struct tm *tm)
{
    tzset();
    return static_cast<int64_t>(mktime(tm));
}

// UTC broken-down time to seconds; -1 when the conversion fails.
static int64_t make_time_utc(struct tm *tm)
{
    return static_cast<int64_t>(timegm(tm));
}

static int64_t date_to_seconds(const glkdate_t *date, bool utc, glsi32 *microsec)
{
    struct tm tm;
    bool ok;
    glsi32 m = tm_from_date(date, &tm, &ok);
    if (microsec != nullptr)
        *microsec = m;
    if (!ok)
        return -1;
    tm.tm_isdst = utc ? 0 : -1;
    return utc ? make_time_utc(&tm) : make_time(&tm);
}

void glk_current_time(glktimeval_t *time)
{
    int64_t seconds, microseconds;
    if (!read_clock(&seconds, &microseconds)) {
        time->high_sec = 0;
        time->low_sec = 0;
        time->microsec = 0;
        glk_library_error("current_time: gettimeofday() failed.");
        return;
    }
    store_seconds(time, seconds, static_cast<glsi32>(microseconds));
}

glsi32 glk_current_simple_time(glui32 factor)
{
    if (factor == 0) {
        glk_library_error("current_simple_time: factor cannot be zero.");
        return 0;
    }
    int64_t seconds, microseconds;
    if (!read_clock(&seconds, &microseconds)) {
        glk_library_error("current_simple_time: gettimeofday() failed.");
        return 0;
    }
    return static_cast<glsi32>(floor_divide(seconds, factor));
}

static void time_to_date(const glktimeval_t *time, bool utc, glkdate_t *date)
{
    struct tm tm;
    break_down_time(seconds_of(time), utc, &tm);
    date_from_tm(&tm, date);
    date->microsec = time->microsec;
}

void glk_time_to_date_utc(glktimeval_t *time, glkdate_t *date)
{
    time_to_date(time, true, date);
}

void glk_time_to_date_local(glktimeval_t *time, glkdate_t *date)
{
    time_to_date(time, false, date);
}

static void simple_time_to_date(glsi32 time, glui32 factor, bool utc, glkdate_t *date)
{
    struct tm tm;
    break_down_time(static_cast<int64_t>(time) * static_cast<int64_t>(factor), utc, &tm);
    date_from_tm(&tm, date);
    date->microsec = 0;
}

void glk_simple_time_to_date_utc(glsi32 time, glui32 factor, glkdate_t *date)
{
    simple_time_to_date(time, factor, true, date);
}

void glk_simple_time_to_date_local(glsi32 time, glui32 factor, glkdate_t *date)
{
    simple_time_to_date(time, factor, false, date);
}

void glk_date_to_time_utc(glkdate_t *date, glktimeval_t *time)
{
    glsi32 m;
    int64_t t = date_to_seconds(date, true, &m);
    store_seconds(time, t, m);
}

void glk_date_to_time_local(glkdate_t *date, glktimeval_t *time)
{
    glsi32 m;
    int64_t t = date_to_seconds(date, false, &m);
    store_seconds(time, t, m);
}

glsi32 glk_date_to_simple_time_utc(glkdate_t *date, glui32 factor)
{
    if (factor == 0) {
        glk_library_error("date_to_simple_time_utc: factor cannot be zero.");
        return 0;
    }
    return static_cast<glsi32>(floor_divide(date_to_seconds(date, true, nullptr), factor));
}

glsi32 glk_date_to_simple_time_local(glkdate_t *date, glui32 factor)
{
    if (factor == 0) {
        glk_library_error("date_to_simple_time_local: factor cannot be zero.");
        return 0;
    }
    return static_cast<glsi32>(floor_divide(date_to_seconds(date, false, nullptr), factor));
}
