/*
 * Formatted output on standard output (handle 1, so that DOS redirection
 * works), collected in a small buffer and written with 40h when it fills
 * and at the end.  Each "\n" goes out as CR LF, as DOS text does.
 *
 * Conversions: %c, %s, %d, %u, %ld, %lu, with an optional 0 flag and a
 * width.  Under -m16 int and long are both 32 bits.  Nothing else (no
 * precision, no left alignment, no %x) is needed by the logic.
 */
#include <stdarg.h>

#include "platform/dos/dos.h"

enum {
	OUTPUT_BUFFER_SIZE = 128,
	STANDARD_OUTPUT = 1,
	DIGITS_LIMIT = 11	/* a 32-bit number in decimal, and a sign */
};

static char output_buffer[OUTPUT_BUFFER_SIZE];
static int output_used;

/* A lost line cannot be reported anywhere else, so the result is not used. */
void
flush_output(void)
{
	if (output_used > 0)
		(void)write_file(STANDARD_OUTPUT, output_buffer, output_used);
	output_used = 0;
}

static void
put_byte(char c)
{
	if (output_used == OUTPUT_BUFFER_SIZE)
		flush_output();
	output_buffer[output_used++] = c;
}

static void
put_char(char c)
{
	if (c == '\n')
		put_byte('\r');
	put_byte(c);
}

static void
put_padding(char pad, int count)
{
	for (; count > 0; count--)
		put_byte(pad);
}

static void
put_string(const char *text, int width)
{
	int length;

	for (length = 0; text[length] != '\0'; length++)
		continue;
	put_padding(' ', width - length);
	for (; *text != '\0'; text++)
		put_char(*text);
}

/* A zero pad goes after the sign, as printf puts it. */
static void
put_number(uint32_t magnitude, int negative, char pad, int width)
{
	char digits[DIGITS_LIMIT];
	int count = 0;

	do {
		digits[count++] = (char)('0' + magnitude % 10);
		magnitude /= 10;
	} while (magnitude != 0);
	if (negative && pad == '0')
		put_byte('-');
	put_padding(pad, width - count - negative);
	if (negative && pad != '0')
		put_byte('-');
	while (count > 0)
		put_byte(digits[--count]);
}

static void
put_conversion(char conversion, va_list *arguments, char pad, int width)
{
	long value;

	switch (conversion) {
	case 'c':
		put_padding(' ', width - 1);
		put_char((char)va_arg(*arguments, int));
		break;
	case 's':
		put_string(va_arg(*arguments, const char *), width);
		break;
	case 'd':
		value = va_arg(*arguments, long);
		put_number(value < 0 ? 0u - (uint32_t)value : (uint32_t)value,
		    value < 0, pad, width);
		break;
	case 'u':
		put_number(va_arg(*arguments, unsigned long), 0, pad, width);
		break;
	default:
		put_byte('%');
		put_byte(conversion);
		break;
	}
}

void
print_formatted(const char *format, ...)
{
	va_list arguments;
	char pad;
	int width;

	va_start(arguments, format);
	for (; *format != '\0'; format++) {
		if (*format != '%') {
			put_char(*format);
			continue;
		}
		format++;
		pad = ' ';
		if (*format == '0') {
			pad = '0';
			format++;
		}
		for (width = 0; *format >= '0' && *format <= '9'; format++)
			width = width * 10 + (*format - '0');
		if (*format == 'l')
			format++;
		if (*format == '\0')
			break;
		put_conversion(*format, &arguments, pad, width);
	}
	va_end(arguments);
}

/* Every character of a DOS name is one byte and one column. */
int
text_width(const char *text)
{
	int width = 0;

	while (text[width] != '\0')
		width++;
	return width;
}

/* DOS gives no reason worth a line beyond the message itself. */
void
explain_failure(const file_entry *entry)
{
	(void)entry;
}
