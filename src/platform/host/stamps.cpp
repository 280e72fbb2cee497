/*
 * DOS stamps of Linux modification times, in local time as DOS keeps them
 * (TZ is honoured), with the seconds halved.
 *
 * The C library's localtime_r() takes one lock for the whole process on
 * every call, and the workers that look ahead of the scan convert a stamp
 * for every file.  So the offset from UTC is learnt once per quarter of an
 * hour, per thread, and the date is worked out from it here; a quarter in
 * which the offset changes (summer time begins or ends) is never kept,
 * and each time in it goes to localtime_r() itself.  A run has one time
 * zone, so what is kept stays true for the run.
 *
 * The files of a directory were mostly written in bursts, and a copy has
 * its source's time: each thread keeps the last second it converted too.
 */
#include <string.h>

#include "platform/host/host.h"

enum {
	FIRST_YEAR = 1980,	/* a date word's year field counts from here */
	LAST_YEAR = 2107,	/* the largest year of its 7 bits */
	QUARTER = 15 * 60,	/* seconds over which an offset is kept */
	KEPT_QUARTERS = 64	/* per thread */
};

struct kept_offset {
	long quarter_after;	/* the quarter of an hour since 1970, plus 1; 0: none */
	long offset;		/* seconds east of UTC in all of it */
};

static thread_local kept_offset kept[KEPT_QUARTERS];

struct kept_stamp {
	time_t when;
	uint16_t date;
	uint16_t time;
	int clamped;
	int valid;
};

static thread_local kept_stamp last_converted;

static void
clamp_to(struct tm *tm, int year, int month, int day, int hour, int minute, int second)
{
	tm->tm_year = year - 1900;
	tm->tm_mon = month - 1;
	tm->tm_mday = day;
	tm->tm_hour = hour;
	tm->tm_min = minute;
	tm->tm_sec = second;
}

/* Year, month and day of a count of days since 1970-01-01 (proleptic Gregorian). */
static void
civil_date(long days, struct tm *tm)
{
	long era, day_of_era, year_of_era, day_of_year, month_index;

	days += 719468;		/* from 0000-03-01 */
	era = (days >= 0 ? days : days - 146096) / 146097;
	day_of_era = days - era * 146097;
	year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524
	    - day_of_era / 146096) / 365;
	day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4
	    - year_of_era / 100);
	month_index = (5 * day_of_year + 2) / 153;
	tm->tm_mday = (int)(day_of_year - (153 * month_index + 2) / 5 + 1);
	tm->tm_mon = (int)(month_index < 10 ? month_index + 2 : month_index - 10);
	tm->tm_year = (int)(year_of_era + era * 400 + (tm->tm_mon <= 1) - 1900);
}

static long
offset_at(time_t when)
{
	struct tm tm;

	if (localtime_r(&when, &tm) == NULL)
		return 0;
	return tm.tm_gmtoff;
}

/* Local time of `when`; 0, or -1 when it cannot be had. */
static int
local_time(time_t when, struct tm *tm)
{
	long quarter, seconds, days;
	kept_offset *k;

	quarter = (long)(when >= 0 ? when / QUARTER : (when - QUARTER + 1) / QUARTER);
	k = &kept[(unsigned long)quarter % KEPT_QUARTERS];
	if (k->quarter_after != quarter + 1) {
		k->offset = offset_at((time_t)quarter * QUARTER);
		k->quarter_after = offset_at((time_t)quarter * QUARTER + QUARTER - 1)
		    == k->offset ? quarter + 1 : 0;
		if (k->quarter_after != quarter + 1)
			return localtime_r(&when, tm) == NULL ? -1 : 0;
	}
	seconds = (long)when + k->offset;
	days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
	civil_date(days, tm);
	seconds -= days * 86400;
	tm->tm_hour = (int)(seconds / 3600);
	tm->tm_min = (int)(seconds / 60 % 60);
	tm->tm_sec = (int)(seconds % 60);
	return 0;
}

/*
 * Times a date word cannot hold clamp to its first or last stamp, so that
 * a file from 1970 still gets a stamp that orders sensibly.
 */
static int
convert_stamp(time_t when, uint16_t *date, uint16_t *time)
{
	struct tm tm;
	int clamped = 1;

	memset(&tm, 0, sizeof tm);
	if (local_time(when, &tm) != 0)
		tm.tm_year = when < 0 ? 0 : LAST_YEAR + 1 - 1900;
	if (tm.tm_year + 1900 < FIRST_YEAR)
		clamp_to(&tm, FIRST_YEAR, 1, 1, 0, 0, 0);
	else if (tm.tm_year + 1900 > LAST_YEAR)
		clamp_to(&tm, LAST_YEAR, 12, 31, 23, 59, 58);
	else
		clamped = 0;
	if (tm.tm_sec > 59)
		tm.tm_sec = 59;		/* a leap second */
	*date = (uint16_t)((tm.tm_year + 1900 - FIRST_YEAR) << 9
	    | (tm.tm_mon + 1) << 5 | tm.tm_mday);
	*time = (uint16_t)(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
	return clamped;
}

int
dos_stamp_of(time_t when, uint16_t *date, uint16_t *time)
{
	kept_stamp *last = &last_converted;

	if (!last->valid || last->when != when) {
		last->clamped = convert_stamp(when, &last->date, &last->time);
		last->when = when;
		last->valid = 1;
	}
	*date = last->date;
	*time = last->time;
	return last->clamped;
}

/*
 * The time that the words mean.  mktime() chooses the offset itself, so a
 * stamp in the hour that repeats when summer time ends maps back to the
 * same words whichever of the two hours it picks.
 */
time_t
time_of_dos_stamp(uint16_t date, uint16_t time)
{
	struct tm tm;

	memset(&tm, 0, sizeof tm);
	tm.tm_year = (date >> 9) + FIRST_YEAR - 1900;
	tm.tm_mon = ((date >> 5) & 0x0f) - 1;
	tm.tm_mday = date & 0x1f;
	tm.tm_hour = time >> 11;
	tm.tm_min = (time >> 5) & 0x3f;
	tm.tm_sec = (time & 0x1f) * 2;
	tm.tm_isdst = -1;
	return mktime(&tm);
}
