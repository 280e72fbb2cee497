/*
 * DOS stamps of Linux modification times, in local time as DOS keeps them
 * (TZ is honoured), with the seconds halved.
 */
#include <string.h>

#include "platform/host/host.h"

enum {
	FIRST_YEAR = 1980,	/* a date word's year field counts from here */
	LAST_YEAR = 2107	/* the largest year of its 7 bits */
};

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

/*
 * Times a date word cannot hold clamp to its first or last stamp, so that
 * a file from 1970 still gets a stamp that orders sensibly.
 */
int
dos_stamp_of(time_t when, uint16_t *date, uint16_t *time)
{
	struct tm tm;
	int clamped = 1;

	memset(&tm, 0, sizeof tm);
	if (localtime_r(&when, &tm) == NULL)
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
