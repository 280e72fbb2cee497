/*
 * Standard output on Linux: one buffer, written to descriptor 1.
 *
 * While copies wait to be put in place, what follows the first of them is
 * held, with a mark where each one's message belongs; once their results
 * are known the held output goes out with the messages in their places.
 * Where memory runs short for what is held, the copies waiting are put in
 * place at once, which lets it all out.
 * Output that can no longer be written (a reader that went away) is
 * dropped, and the save goes on, its lines on standard error too.  On a
 * terminal, control characters of the names are shown as '?', so that a
 * name cannot drive the terminal; into a file or a pipe they go as they
 * are, so the listing stays exact.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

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

/*
 * A line for standard error, and where in standard output it belongs:
 * after the line of standard output in which it was given, so that a
 * file's cause follows its listing line, which follows its message.
 */
struct side_line {
	size_t offset;		/* AT_LINE_END until that line has ended */
	char *text;
};

static const size_t AT_LINE_END = (size_t)-2;
/*
 * While held output is released, the lines that were waiting for the line
 * after all of it: the released lines are not theirs to end.
 */
static const size_t AFTER_HELD = (size_t)-1;

static byte_buffer output;
static size_t *marks;		/* offsets into output where messages belong */
static size_t mark_count;
static side_line *side_lines;	/* in the order of their offsets */
static size_t side_count, side_capacity;
static int output_gone;
static int to_terminal;
static void (*place_all_pending)(void);	/* the placement's, to release all held output */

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

int
output_is_terminal(void)
{
	return to_terminal;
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

/* Room in a non-blocking descriptor that was full. */
static void
wait_for_room(int fd)
{
	struct pollfd ready;

	ready.fd = fd;
	ready.events = POLLOUT;
	(void)poll(&ready, 1, -1);
}

/* All of it to `fd`, waiting for room where it is full; 0, or why not. */
static int
write_whole(int fd, const char *from, size_t length)
{
	ssize_t put;

	while (length > 0) {
		put = write(fd, from, length);
		if (put > 0) {
			from += put;
			length -= (size_t)put;
		} else if (put < 0 && errno == EAGAIN) {
			wait_for_room(fd);
		} else if (put < 0 && errno != EINTR) {
			return errno;
		}
	}
	return 0;
}

/*
 * Standard error is only ever written whole lines, and is given up only
 * where nobody reads it.
 */
static void
write_error(const char *text)
{
	(void)write_whole(2, text, strlen(text));
}

/*
 * Standard output gives out for a reason of its own (a full disk, say):
 * unlike a reader that went away, that is a failure the user must hear of.
 */
static void
tell_output_unwritten(int error)
{
	char line[CAUSE_LINE_LIMIT];

	(void)snprintf(line, sizeof line, "%s: %s\n",
	    message_texts[MESSAGE_LISTING_UNWRITTEN], strerror(error));
	write_error(line);
	run_failed = 1;
}

/* Writes all of it, or gives standard output up. */
static void
write_out(const char *from, size_t length)
{
	int error;

	if (output_gone)
		return;
	error = write_whole(1, from, length);
	if (error == 0)
		return;
	output_gone = 1;
	if (error != EPIPE)	/* where nobody reads it, no failure */
		tell_output_unwritten(error);
}

/*
 * The first `length` bytes of standard output from here go out, each side
 * line where it belongs; the offsets of the others are then from the end
 * of them.
 */
static void
send(const char *bytes, size_t length)
{
	size_t written = 0, taken = 0, i;

	while (taken < side_count && side_lines[taken].offset <= length) {
		write_out(bytes + written, side_lines[taken].offset - written);
		written = side_lines[taken].offset;
		write_error(side_lines[taken].text);
		free(side_lines[taken].text);
		taken++;
	}
	write_out(bytes + written, length - written);
	if (taken > 0) {
		memmove(side_lines, side_lines + taken,
		    (side_count - taken) * sizeof *side_lines);
		side_count -= taken;
	}
	for (i = 0; i < side_count; i++)
		if (side_lines[i].offset < AT_LINE_END)
			side_lines[i].offset -= length;
}

/* What is not held goes out, each side line where it belongs. */
void
flush_output(void)
{
	size_t length = mark_count > 0 ? marks[0] : output.used;
	size_t i;

	send(output.bytes, length);
	if (length == 0)
		return;
	memmove(output.bytes, output.bytes + length, output.used - length);
	output.used -= length;
	for (i = 0; i < mark_count; i++)
		marks[i] -= length;
}

/*
 * At `offset`, after the side lines already there.  A line that cannot be
 * kept for want of memory is written at once, a little early, as it is.
 */
static void
insert_side_line(size_t offset, const char *line)
{
	side_line *grown;
	size_t at = side_count, capacity;
	char *text = strdup(line);

	if (text != NULL && side_count == side_capacity) {
		capacity = side_capacity == 0 ? 16 : side_capacity * 2;
		grown = (side_line *)realloc(side_lines, capacity * sizeof *grown);
		if (grown == NULL) {
			free(text);
			text = NULL;
		} else {
			side_lines = grown;
			side_capacity = capacity;
		}
	}
	if (text == NULL) {
		write_error(line);
		return;
	}
	while (at > 0 && side_lines[at - 1].offset > offset)
		at--;
	memmove(side_lines + at + 1, side_lines + at, (side_count - at) * sizeof *side_lines);
	side_lines[at].offset = offset;
	side_lines[at].text = text;
	side_count++;
}

/*
 * The names in a side line are shown as on a terminal wherever it goes:
 * it is read by a person, and a newline of a name would split it in a
 * journal.
 */
void
put_side_line(char *line)
{
	show_text_in_place(line);
	insert_side_line(AT_LINE_END, line);
}

/*
 * The side lines waiting for the end of a line take this place, and go
 * before those of output still held beyond it (there are such lines while
 * held output is released): the side lines stay in the order of their
 * offsets, the order in which they are written.
 */
static void
end_line_at(size_t offset)
{
	size_t end = side_count, first, at, i;

	while (end > 0 && side_lines[end - 1].offset == AFTER_HELD)
		end--;
	first = end;
	while (first > 0 && side_lines[first - 1].offset == AT_LINE_END)
		first--;
	for (i = first; i < end; i++)
		side_lines[i].offset = offset;
	at = first;
	while (at > 0 && side_lines[at - 1].offset > offset)
		at--;
	std::rotate(side_lines + at, side_lines + first, side_lines + end);
}

/* The last side lines with offset `from` get offset `to`. */
static void
move_waiting_lines(size_t from, size_t to)
{
	size_t i = side_count;

	while (i > 0 && side_lines[i - 1].offset == from)
		side_lines[--i].offset = to;
}

/*
 * Bytes about to follow the output: a newline among them ends the line
 * that side lines wait for.
 */
static void
end_waiting_lines(const char *from, size_t length)
{
	const char *newline;

	if (side_count == 0 || side_lines[side_count - 1].offset < AT_LINE_END)
		return;
	newline = (const char *)memchr(from, '\n', length);
	if (newline != NULL)
		end_line_at(output.used + (size_t)(newline - from) + 1);
}

void
settle_side_lines(void)
{
	end_line_at(output.used);
}

void
release_held_output_with(void (*placer)(void))
{
	place_all_pending = placer;
}

/*
 * Room for `length` more bytes.  Where memory is short for held output,
 * every pending copy is put in place first (the placement gives the way
 * with its first group, before the first mark): that releases all of it,
 * and output that is not held needs no room, as it can be written at once.
 */
static int
room_for(size_t length)
{
	if (grow(&output, length) == 0)
		return 0;
	if (mark_count > 0)
		place_all_pending();
	return grow(&output, length);
}

/*
 * Output that can no longer be written still goes through the buffer, to
 * be dropped as it is sent: the side lines' places in it are what lets
 * each of them out, in order, on standard error, which may still be read.
 */
void
put_bytes(const char *from, size_t length)
{
	if (length == 0)
		return;
	if (room_for(length) != 0) {
		flush_output();		/* all of it: nothing is held now */
		end_waiting_lines(from, length);
		send(from, length);
		return;
	}
	memcpy(output.bytes + output.used, from, length);
	end_waiting_lines(from, length);
	output.used += length;
	if (mark_count == 0 && output.used >= OUTPUT_CHUNK)
		flush_output();
}

/* As many marks as groups of one copy need, which need no memory of their own. */
static size_t lone_marks[GROUPS];

int
reserve_marks(int count)
{
	if (marks != lone_marks)
		free(marks);
	marks = count <= GROUPS ? lone_marks : (size_t *)calloc((size_t)count, sizeof *marks);
	return marks == NULL ? -1 : 0;
}

void
mark_pending_placement(void)
{
	marks[mark_count++] = output.used;
}

/* The length of the message that a result stands for. */
static size_t
message_length(const placement_result *result)
{
	enum message m = placement_message(result->placed);

	return m == MESSAGE_NONE ? 0 : strlen(message_texts[m]);
}

/*
 * Where a side line held among the first `count` marks belongs once their
 * messages are in: after every message whose mark lies before it.  A line
 * that ends right where a mark is was given before that mark was made.
 */
static void
move_side_lines(const placement_result *results, int count)
{
	size_t i, inserted;
	int j;

	for (i = 0; i < side_count; i++) {
		if (side_lines[i].offset >= AT_LINE_END)
			continue;
		inserted = 0;
		for (j = 0; j < count && marks[j] < side_lines[i].offset; j++)
			inserted += message_length(&results[j]);
		side_lines[i].offset += inserted;
	}
}

/*
 * What follows the first of the remaining marks stays held: it goes to the
 * front of its buffer, the buffer that is output again, so that keeping it
 * takes no more memory.
 */
static void
keep_still_held(byte_buffer *held, size_t first_later, int released, size_t later)
{
	size_t i;

	free(output.bytes);
	if (held->used > first_later)
		memmove(held->bytes, held->bytes + first_later, held->used - first_later);
	output.bytes = held->bytes;
	output.used = held->used - first_later;
	output.capacity = held->capacity;
	for (i = 0; i < later; i++)
		marks[i] = marks[(size_t)released + i] - first_later;
	mark_count = later;
}

/*
 * The held output up to the mark after the first `count` is taken out of
 * the buffer and put back piece by piece, each mark replaced by the
 * message of its result, and that followed by its side line; then all of
 * that is written out.
 */
void
release_output(const placement_result *results, int count)
{
	byte_buffer held = output;
	size_t later = mark_count - (size_t)count, from = 0, first_later, i;
	char line[CAUSE_LINE_LIMIT];
	enum message m;

	move_side_lines(results, count);
	move_waiting_lines(AT_LINE_END, AFTER_HELD);
	output.bytes = NULL;
	output.used = 0;
	output.capacity = 0;
	mark_count = 0;
	for (i = 0; i < (size_t)count; i++) {
		put_bytes(held.bytes + from, marks[i] - from);
		m = placement_message(results[i].placed);
		print_message(m);
		if (m != MESSAGE_NONE) {
			run_failed = 1;
			compose_cause_line(line, sizeof line, results[i].name, results[i].cause);
			put_side_line(line);
		}
		from = marks[i];
	}
	first_later = later > 0 ? marks[count] : held.used;
	put_bytes(held.bytes + from, first_later - from);
	flush_output();
	keep_still_held(&held, first_later, count, later);
	move_waiting_lines(AFTER_HELD, AT_LINE_END);
}

/*
 * The logic's failures of a file, and of the run where the system gave a
 * reason (the run's own messages say the rest).
 */
void
explain_failure(const file_entry *entry)
{
	char line[CAUSE_LINE_LIMIT];
	failure_cause cause = take_cause();

	run_failed = 1;
	if (entry == NULL && cause.error == 0 && cause.reason == MESSAGE_NONE)
		return;
	compose_cause_line(line, sizeof line, entry == NULL ? NULL : entry->name, cause);
	put_side_line(line);
}
