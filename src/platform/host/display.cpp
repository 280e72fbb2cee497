/*
 * How names show on a terminal, and how wide they are.  A name may hold
 * any byte but '/': on a terminal its control characters, 7-bit and 8-bit
 * (0x80 to 0x9F, which some terminals obey as well), are shown as '?', so
 * that a name cannot drive the terminal.  In a UTF-8 locale a name is
 * read as UTF-8: a character U+0080 to U+009F is such a control, and a
 * byte that is no part of a character is shown as '?' too; the listing
 * pads by the columns a name takes, not its bytes, so that the sizes line
 * up under each other.
 */
#include <langinfo.h>
#include <locale.h>
#include <string.h>
#include <wchar.h>

#include "platform/host/host.h"

static int utf8;		/* the locale's characters are UTF-8 */
static unsigned char held[4];	/* the first bytes of a character being shown */
static int held_count, held_needed;

void
learn_locale(void)
{
	(void)setlocale(LC_CTYPE, "");
	utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

static int
is_control_byte(unsigned char c)
{
	return c < 0x20 || c == 0x7f || (!utf8 && c >= 0x80 && c <= 0x9f);
}

/* How many bytes a UTF-8 character that starts so has; 0 if none does. */
static int
utf8_length(unsigned char c)
{
	if (c >= 0xc2 && c <= 0xdf)
		return 2;
	if (c >= 0xe0 && c <= 0xef)
		return 3;
	if (c >= 0xf0 && c <= 0xf4)
		return 4;
	return 0;
}

/* What was held is no character: a '?' for each byte. */
void
end_shown_name(void)
{
	for (; held_count > 0; held_count--)
		put_bytes("?", 1);
	held_needed = 0;
}

/* The character held is complete: shown, unless it is a C1 control. */
static void
show_held(void)
{
	unsigned code = ((unsigned)held[0] & 0x1f) << 6 | (held[1] & 0x3f);

	if (held_count == 2 && code >= 0x80 && code <= 0x9f)
		put_bytes("?", 1);
	else
		put_bytes((const char *)held, (size_t)held_count);
	held_count = 0;
	held_needed = 0;
}

void
show_name_byte(unsigned char c)
{
	if (held_count > 0 && (c & 0xc0) == 0x80) {
		held[held_count++] = c;
		if (held_count == held_needed)
			show_held();
		return;
	}
	end_shown_name();
	if (utf8 && c >= 0x80) {
		held_needed = utf8_length(c);
		if (held_needed > 0) {
			held[held_count++] = c;
			return;
		}
		put_bytes("?", 1);
		return;
	}
	if (is_control_byte(c))
		c = '?';
	put_bytes((const char *)&c, 1);
}

/*
 * The columns of a text: its bytes, or in a UTF-8 locale the widths of
 * its characters, a byte that is none counting as one column.
 */
int
text_width(const char *text)
{
	mbstate_t state;
	size_t length = strlen(text), step;
	wchar_t wide;
	int width = 0, columns;

	if (!utf8)
		return (int)length;
	memset(&state, 0, sizeof state);
	while (length > 0) {
		step = mbrtowc(&wide, text, length, &state);
		if (step == (size_t)-1 || step == (size_t)-2 || step == 0) {
			memset(&state, 0, sizeof state);
			step = 1;
			columns = 1;
		} else {
			columns = wcwidth(wide);
			if (columns < 0)
				columns = 1;	/* a control, shown as '?' */
		}
		width += columns;
		text += step;
		length -= step;
	}
	return width;
}
