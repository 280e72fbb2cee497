/*
 * How names show on a terminal, and how wide they are.  A name may hold
 * any byte but '/': on a terminal its control characters, 7-bit and 8-bit
 * (0x80 to 0x9F, which some terminals obey as well), are shown as '?', so
 * that a name cannot drive the terminal.  In a UTF-8 locale a name is
 * read as UTF-8: a character U+0080 to U+009F is such a control, and a
 * byte that is no part of a character is shown as '?' too; the listing
 * pads by the columns a name takes, not its bytes, so that the sizes line
 * up under each other.  The lines on standard error show their names so
 * wherever they go.
 */
#include <langinfo.h>
#include <locale.h>
#include <string.h>
#include <wchar.h>

#include "platform/host/host.h"

static int utf8;		/* the locale's characters are UTF-8 */

/*
 * A name being shown: the first bytes of a character are held until it is
 * complete, and what is shown is written to `shown`.
 */
struct name_shown {
	unsigned char held[4];
	int held_count, held_needed;
	char *shown;
	size_t written;
};

/* The name that the listing is showing on the terminal. */
static name_shown listed;

static void
put(name_shown *name, const char *bytes, size_t count)
{
	memcpy(name->shown + name->written, bytes, count);
	name->written += count;
}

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
static void
end_name(name_shown *name)
{
	for (; name->held_count > 0; name->held_count--)
		put(name, "?", 1);
	name->held_needed = 0;
}

/* The character held is complete: shown, unless it is a C1 control. */
static void
show_held(name_shown *name)
{
	unsigned code = ((unsigned)name->held[0] & 0x1f) << 6 | (name->held[1] & 0x3f);

	if (name->held_count == 2 && code >= 0x80 && code <= 0x9f)
		put(name, "?", 1);
	else
		put(name, (const char *)name->held, (size_t)name->held_count);
	name->held_count = 0;
	name->held_needed = 0;
}

static void
show_byte(name_shown *name, unsigned char c)
{
	if (name->held_count > 0 && (c & 0xc0) == 0x80) {
		name->held[name->held_count++] = c;
		if (name->held_count == name->held_needed)
			show_held(name);
		return;
	}
	end_name(name);
	if (utf8 && c >= 0x80) {
		name->held_needed = utf8_length(c);
		if (name->held_needed > 0) {
			name->held[name->held_count++] = c;
			return;
		}
		put(name, "?", 1);
		return;
	}
	if (is_control_byte(c))
		c = '?';
	put(name, (const char *)&c, 1);
}

size_t
show_name_byte(unsigned char c, char *shown)
{
	listed.shown = shown;
	listed.written = 0;
	show_byte(&listed, c);
	return listed.written;
}

size_t
end_shown_name(char *shown)
{
	listed.shown = shown;
	listed.written = 0;
	end_name(&listed);
	return listed.written;
}

/* Written back over what was read, never past it: a text shown never grows. */
void
show_text_in_place(char *text)
{
	name_shown shown = {{0, 0, 0, 0}, 0, 0, text, 0};
	size_t length = strlen(text), i;
	int newline = length > 0 && text[length - 1] == '\n';

	for (i = 0; i + (size_t)newline < length; i++)
		show_byte(&shown, (unsigned char)text[i]);
	end_name(&shown);
	if (newline)
		text[shown.written++] = '\n';
	text[shown.written] = '\0';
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
