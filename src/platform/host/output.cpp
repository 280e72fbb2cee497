/*
 * Standard output on Linux: one buffer, written to descriptor 1.
 *
 * While copies wait to be put in place, what follows the first of them is
 * held, with a mark where each one's message belongs; once their results
 * are known the held output goes out with the messages in their places.
 * Output that can no longer be written (a reader that went away) is
 * dropped, and the save goes on.  On a terminal, control characters of
 * the names are shown as '?', so that a name cannot drive the terminal;
 * into a file or a pipe they go as they are, so the listing stays exact.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "backup/decisions.h"
#include "platform/host/host.h"

enum {
	OUTPUT_CHUNK = 64 * 1024	/* written out once this much is waiting */
};

struct byte_buffer {
	char *bytes;
	size_t used;
	size_t capacity;
};

static byte_buffer output;
static size_t *marks;		/* offsets into output where messages belong */
static size_t mark_count;
static int output_gone;
static int to_terminal;

/*
 * A closed descriptor 1 or 2 would be taken by the first file opened, and
 * the listing written into a copy; /dev/null keeps their places.
 * Descriptor 0 may stay closed: nothing is read from it.
 */
void
prepare_output(void)
{
	int fd, wanted;

	for (wanted = 1; wanted <= 2; wanted++) {
		if (fcntl(wanted, F_GETFD) >= 0 || errno != EBADF)
			continue;
		if (wanted == 1)
			output_gone = 1;
		fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (fd >= 0 && fd != wanted) {
			(void)dup2(fd, wanted);
			(void)close(fd);
		}
	}
	to_terminal = isatty(1);
}

static int
grow(byte_buffer *b, size_t more)
{
	size_t capacity = b->capacity == 0 ? (size_t)OUTPUT_CHUNK : b->capacity;
	char *grown;

	while (capacity - b->used < more)
		capacity *= 2;
	if (capacity == b->capacity)
		return 0;
	grown = (char *)realloc(b->bytes, capacity);
	if (grown == NULL)
		return -1;
	b->bytes = grown;
	b->capacity = capacity;
	return 0;
}

/* Writes all of it, or gives standard output up. */
static void
write_out(const char *from, size_t length)
{
	struct pollfd ready;
	ssize_t put;

	while (length > 0 && !output_gone) {
		put = write(1, from, length);
		if (put > 0) {
			from += put;
			length -= (size_t)put;
		} else if (put < 0 && errno == EAGAIN) {
			ready.fd = 1;
			ready.events = POLLOUT;
			(void)poll(&ready, 1, -1);	/* a non-blocking descriptor */
		} else if (put < 0 && errno != EINTR) {
			output_gone = 1;	/* EPIPE above all */
		}
	}
}

void
flush_output(void)
{
	size_t length = mark_count > 0 ? marks[0] : output.used;
	size_t i;

	if (length == 0)
		return;
	write_out(output.bytes, length);
	memmove(output.bytes, output.bytes + length, output.used - length);
	output.used -= length;
	for (i = 0; i < mark_count; i++)
		marks[i] -= length;
}

/*
 * Held output has nowhere else to go, so a buffer that cannot grow ends
 * the run; the copies still waiting vanish with it, and every file on the
 * hard disk stays as it was.
 */
static void
put_bytes(const char *from, size_t length)
{
	const char *no_memory = message_texts[MESSAGE_OUTPUT_NO_MEMORY];

	if (output_gone || length == 0)
		return;
	if (grow(&output, length) != 0) {
		if (mark_count == 0) {
			flush_output();
			write_out(from, length);
			return;
		}
		flush_output();
		write_out(no_memory, strlen(no_memory));
		_exit(0);
	}
	memcpy(output.bytes + output.used, from, length);
	output.used += length;
	if (mark_count == 0 && output.used >= OUTPUT_CHUNK)
		flush_output();
}

int
reserve_marks(int count)
{
	free(marks);
	marks = (size_t *)calloc((size_t)count, sizeof *marks);
	return marks == NULL ? -1 : 0;
}

void
mark_pending_placement(void)
{
	marks[mark_count++] = output.used;
}

/*
 * The held output is taken out of the buffer and put back piece by piece,
 * each of the first `count` marks replaced by the message of its result;
 * what follows the next mark stays held.
 */
void
release_output(const int *placed, int count)
{
	byte_buffer held = output;
	size_t later = mark_count - (size_t)count, from = 0, first_later, base, i;

	output.bytes = NULL;
	output.used = 0;
	output.capacity = 0;
	mark_count = 0;
	for (i = 0; i < (size_t)count; i++) {
		put_bytes(held.bytes + from, marks[i] - from);
		print_message(placement_message(placed[i]));
		from = marks[i];
	}
	first_later = later > 0 ? marks[count] : held.used;
	put_bytes(held.bytes + from, first_later - from);
	base = output.used;
	for (i = 0; i < later; i++)
		marks[i] = base + (marks[count + i] - first_later);
	mark_count = later;
	put_bytes(held.bytes + first_later, held.used - first_later);
	free(held.bytes);
}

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

	if (to_terminal && ((unsigned char)c < 0x20 || c == 0x7f))
		c = '?';
	put_bytes(&c, 1);
}

static void
put_conversion(const conversion *c, va_list *arguments)
{
	long value;
	const char *text;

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
