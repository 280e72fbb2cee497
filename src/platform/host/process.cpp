/*
 * The process on Linux: the one allocation, output and exit.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/host.h"

unsigned char *
obtain_memory(int size)
{
	return (unsigned char *)malloc((size_t)size);
}

/*
 * Parses one conversion of the few that the logic uses: '%', an optional
 * '0', an optional width, an optional 'l', and 'c', 'd' or 'u'; or "%%".
 * Returns the character after it, or NULL for anything else.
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
	if (*at != 'c' && *at != 'd' && *at != 'u')
		return NULL;
	c->kind = *at;
	return at + 1;
}

static int
is_simple_format(const char *format)
{
	conversion c;

	while ((format = strchr(format, '%')) != NULL)
		if ((format = parse_conversion(format, &c)) == NULL)
			return 0;
	return 1;
}

/* A number as printf's %d or %u with the conversion's width and '0' flag. */
static void
put_number(const conversion *c, int negative, unsigned long magnitude)
{
	char digits[24];
	int count = 0, length;

	do
		digits[count++] = (char)('0' + magnitude % 10);
	while ((magnitude /= 10) != 0);
	length = count + negative;
	if (!c->zero_padded)
		for (; length < c->width; length++)
			(void)putchar_unlocked(' ');
	if (negative)
		(void)putchar_unlocked('-');
	if (c->zero_padded)
		for (; length < c->width; length++)
			(void)putchar_unlocked('0');
	while (count > 0)
		(void)putchar_unlocked(digits[--count]);
}

static void
put_signed(const conversion *c, long value)
{
	put_number(c, value < 0, value < 0 ? 0ul - (unsigned long)value
	    : (unsigned long)value);
}

/*
 * The listing prints its paths a character at a time, so the conversions
 * the logic uses are done here, straight into stdout's buffer, rather than
 * through vprintf at a few hundred instructions a call; a lone "%c", the
 * most frequent, goes straight out.  The output is the same byte for byte;
 * any other format goes to vprintf.
 */
void
print_formatted(const char *format, ...)
{
	va_list arguments;
	conversion c;
	const char *at;

	va_start(arguments, format);
	if (format[0] == '%' && format[1] == 'c' && format[2] == '\0') {
		(void)putchar_unlocked((unsigned char)va_arg(arguments, int));
		va_end(arguments);
		return;
	}
	if (!is_simple_format(format)) {
		(void)vprintf(format, arguments);	/* a lost line cannot be reported */
		va_end(arguments);
		return;
	}
	for (at = format; *at != '\0';) {
		if (*at != '%') {
			(void)putchar_unlocked(*at++);
			continue;
		}
		at = parse_conversion(at, &c);
		if (c.kind == '%') {
			(void)putchar_unlocked('%');
		} else if (c.kind == 'c') {
			for (int pad = 1; pad < c.width; pad++)
				(void)putchar_unlocked(' ');
			(void)putchar_unlocked((unsigned char)va_arg(arguments, int));
		} else if (c.kind == 'd') {
			put_signed(&c, c.is_long ? va_arg(arguments, long)
			    : va_arg(arguments, int));
		} else {
			put_number(&c, 0, c.is_long ? va_arg(arguments, unsigned long)
			    : va_arg(arguments, unsigned));
		}
	}
	va_end(arguments);
}

/*
 * The copies listed must be on the disk, not only in the page cache, when
 * keepwork ends; if the flush fails the user has to know.
 */
void
terminate(int status)
{
	if (flush_written_directory() != 0)
		(void)printf("keepwork: the hard disk could not be flushed;"
		    " the files listed may not be saved\n");
	(void)fflush(stdout);
	exit(status);
}
