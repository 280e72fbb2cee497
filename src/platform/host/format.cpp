/*
 * printf-style output on Linux: the few conversions the logic uses, made
 * here rather than by the C library, into the output buffer.  On a
 * terminal the names are shown as display.cpp says; into a file or a pipe
 * they go as they are, so the listing stays exact.
 */
#include <stdarg.h>
#include <string.h>

#include "platform/host/host.h"

/*
 * Parses one conversion of the few that the logic uses: '%', an optional
 * '0', an optional width, an optional 'l', and 'c', 'd', 'u' or 's'; or
 * "%%".  Returns the character after it, or NULL for anything else.
 */
struct conversion {
	int zero_padded;
	int width;
	int is_long;
	char kind;
};

static const char *
parse_conversion(const char *at, conversion *c)
{
	c->zero_padded = 0;
	c->width = 0;
	c->is_long = 0;
	at++;			/* the '%' */
	if (*at == '%') {
		c->kind = '%';
		return at + 1;
	}
	if (*at == '0') {
		c->zero_padded = 1;
		at++;
	}
	while (*at >= '0' && *at <= '9' && c->width < 100)
		c->width = c->width * 10 + (*at++ - '0');
	if (*at == 'l') {
		c->is_long = 1;
		at++;
	}
	if (*at != 'c' && *at != 'd' && *at != 'u' && *at != 's')
		return NULL;
	c->kind = *at;
	return at + 1;
}

static void
put_padding(char pad, int count)
{
	for (; count > 0; count--)
		put_bytes(&pad, 1);
}

/* A number as printf's %d or %u with the conversion's width and '0' flag. */
static void
put_number(const conversion *c, int negative, unsigned long magnitude)
{
	char digits[24];
	int count = 0;

	do
		digits[sizeof digits - ++count] = (char)('0' + magnitude % 10);
	while ((magnitude /= 10) != 0);
	if (!c->zero_padded)
		put_padding(' ', c->width - count - negative);
	if (negative)
		put_bytes("-", 1);
	if (c->zero_padded)
		put_padding('0', c->width - count - negative);
	put_bytes(digits + sizeof digits - count, (size_t)count);
}

/* The characters of the paths come one by one, through %c. */
static void
put_character(int value)
{
	char c = (char)value;
	char shown[SHOWN_BYTES];

	if (output_is_terminal())
		put_bytes(shown, show_name_byte((unsigned char)c, shown));
	else
		put_bytes(&c, 1);
}

/* What a name shown so far still holds, before anything else is put out. */
static void
end_name(void)
{
	char shown[SHOWN_BYTES];

	put_bytes(shown, end_shown_name(shown));
}

static void
put_conversion(const conversion *c, va_list *arguments)
{
	long value;
	const char *text;

	if (c->kind != 'c')
		end_name();
	if (c->kind == '%') {
		put_bytes("%", 1);
	} else if (c->kind == 'c') {
		put_padding(' ', c->width - 1);
		put_character(va_arg(*arguments, int));
	} else if (c->kind == 's') {
		text = va_arg(*arguments, const char *);
		put_padding(' ', c->width - (int)strlen(text));
		put_bytes(text, strlen(text));
	} else if (c->kind == 'd') {
		value = c->is_long ? va_arg(*arguments, long) : va_arg(*arguments, int);
		put_number(c, value < 0, value < 0 ? 0ul - (unsigned long)value
		    : (unsigned long)value);
	} else {
		put_number(c, 0, c->is_long ? va_arg(*arguments, unsigned long)
		    : va_arg(*arguments, unsigned));
	}
}

/*
 * Only the conversions the logic uses; the text of any other is printed
 * as it stands, so that it shows rather than reads arguments wrongly.
 */
void
print_formatted(const char *format, ...)
{
	va_list arguments;
	conversion c;
	const char *at, *next;

	va_start(arguments, format);
	for (at = format; *at != '\0'; at = next) {
		if (*at != '%') {
			next = strchr(at, '%');
			if (next == NULL)
				next = at + strlen(at);
			end_name();
			put_bytes(at, (size_t)(next - at));
			continue;
		}
		next = parse_conversion(at, &c);
		if (next == NULL) {
			put_bytes(at, 1);
			next = at + 1;
			continue;
		}
		put_conversion(&c, &arguments);
	}
	va_end(arguments);
}
