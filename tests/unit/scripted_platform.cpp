// The scripted platform: every operation of platform.h over scripted_world.
#include "scripted_platform.h"

#include "backup/decisions.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

// Carries out the platform's operations on maps and a string in memory, so that run_backup can be
// run whole with the faults that fields of `world` ask for. run_scripted clears the state of the
// last run and starts the logic; terminate finishes the copies still pending and jumps back there.
// A copy is written under a temporary name in world.target, and finish_placement moves it to its
// real name, at once or later when placement is deferred. Handles are indexes into one vector, and
// search_block carries the enumeration from one call to the next.
scripted_world world;
unsigned char search_block[SEARCH_BLOCK_SIZE];

namespace {

// The key is a bare name for a source and a full path for a copy. Only reads use the position;
// writes append.
struct open_file_state {
	bool open = false;
	bool is_source = false;
	std::string key;
	size_t position = 0;
};

// Handles count from 0, so that a logic that took 0 for a failure shows.
std::vector<open_file_state> handles;
// Set by run_scripted and valid only while it is running.
jmp_buf at_exit;
// Counts over all files of a run, so failing_read can fall in any of them.
int reads;
unsigned char buffer[PLATFORM_CHUNK_SIZE];

// Copied to and from search_block byte by byte, so it must stay trivially copyable and no larger
// than SEARCH_BLOCK_SIZE.
struct scripted_search {
	int enumerating;
	int next;
};

void
fill(file_entry *entry, const std::string &name, const scripted_file &file)
{
	entry->attribute = file.read_only ? ATTRIBUTE_READ_ONLY : 0;
	entry->date = file.date;
	entry->time = file.time;
	// The date goes in the upper 16 bits, so a later date outweighs any time: 0x0cef and 0x6daf
	// make 0x0cef6daf. It is widened before the shift to keep its top bit.
	entry->stamp = (file_stamp)file.date << 16 | file.time;
	entry->place = 0;
	entry->size = (file_size)file.content.size();
	snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
}

int
new_handle(bool is_source, const std::string &key)
{
	open_file_state state;

	state.open = true;
	state.is_source = is_source;
	state.key = key;
	handles.push_back(state);
	world.open_handles++;
	// Entries are not removed during a run, so a handle is not reused and a second close can be
	// told from the first.
	return (int)handles.size() - 1;
}

scripted_file &
file_of(int handle)
{
	open_file_state &h = handles.at(handle);
	return h.is_source ? world.source.at(h.key) : world.target.at(h.key);
}

// A copy whose placement is pending, and where its message belongs.
struct pending_placement {
	int handle;
	std::string temporary_path;
	std::string target_path;
	size_t output_at;
};

std::vector<pending_placement> pending;

// The handle is closed whatever the script says, and a failed close outranks every other result. A
// read-only target refuses only a placement that would otherwise succeed. In each case the
// temporary name is gone afterwards.
int
finish_placement(int handle, const std::string &temporary_path,
    const std::string &target_path)
{
	auto old = world.target.find(target_path);
	int placed = world.failing_placement;

	if (close_file(handle) != 0)
		placed = PLACE_UNWRITTEN;
	else if (placed == PLACE_DONE && old != world.target.end()
	    && old->second.read_only)
		placed = PLACE_REFUSED;
	// Must come before the erase below, which drops the temporary's content.
	if (placed == PLACE_DONE)
		world.target[target_path] = world.target.at(temporary_path);
	world.target.erase(temporary_path);
	return placed;
}

// Each message goes in at its mark; the marks after it move with the text.
void
finish_pending(void)
{
	std::string inserted;

	for (size_t i = 0; i < pending.size(); i++) {
		pending_placement &p = pending[i];
		enum message m = placement_message(finish_placement(p.handle,
		    p.temporary_path, p.target_path));
		const char *text = m == MESSAGE_NONE ? "" : message_texts[m];

		world.output.insert(p.output_at, text);
		// With marks at 0 and 9, a 20-character text inserted at 0 moves the second mark to 29.
		for (size_t j = i + 1; j < pending.size(); j++)
			pending[j].output_at += strlen(text);
	}
	pending.clear();
}

}  // namespace

void
run_scripted(void)
{
	handles.clear();
	pending.clear();
	reads = 0;
	world.output.clear();
	// The jump from terminate returns here with 1, so the logic is not started again.
	if (setjmp(at_exit) == 0)
		run_backup();
}

int
current_directory_path(char *path)
{
	snprintf(path, PATH_LIMIT, "D:\\%s", world.directory.c_str());
	return 0;
}

static int
advance(scripted_search *search, file_entry *entry)
{
	auto it = world.source.begin();

	// Counts from the first name on each call, as no iterator is kept in the search. `next` stops
	// at the end, so further calls give the same answer, provided that the source does not shrink
	// during the run.
	std::advance(it, search->next);
	if (it == world.source.end())
		return 18;
	search->next++;
	fill(entry, it->first, it->second);
	return 0;
}

int
find_first(const char *pattern, int, file_entry *entry)
{
	scripted_search search = {strcmp(pattern, "*.*") == 0, 0};
	int status;

	// Answers before search_block is written, which therefore keeps its old content.
	if (search.enumerating && world.failing_enumeration != 0)
		return world.failing_enumeration;
	if (search.enumerating) {
		status = advance(&search, entry);
		memcpy(search_block, &search, sizeof search);
		return status;
	}
	memcpy(search_block, &search, sizeof search);
	return SEARCH_PATH_NOT_FOUND;	// no other pattern is asked for
}

int
find_next(file_entry *entry)
{
	scripted_search search;
	int status;

	memcpy(&search, search_block, sizeof search);
	if (!search.enumerating)
		return 18;
	status = advance(&search, entry);
	memcpy(search_block, &search, sizeof search);
	return status;
}

int
find_target(const file_entry *, const char *target_path, file_entry *found)
{
	scripted_search search = {0, 0};

	// Overwrites the enumeration's state: a find_next after this ends at once unless the caller
	// has put its own copy of search_block back.
	memcpy(search_block, &search, sizeof search);
	auto it = world.target.find(target_path);
	if (it == world.target.end())
		return SEARCH_FILE_NOT_FOUND;
	fill(found, strrchr(target_path, '\\') + 1, it->second);
	return 0;
}

int
target_leads_back(const char *)
{
	return world.target_leads_back;
}

int
create_temporary_file(const file_entry *, const char *target_path,
    char *temporary_path)
{
	std::string directory = "C:\\" + world.directory + "\\";

	if (strncmp(target_path, directory.c_str(), directory.size()) != 0)
		return -1;
	// The count goes up with each file, so temporary names differ within a run: ~TEMP1, then
	// ~TEMP2.
	snprintf(temporary_path, PATH_LIMIT, "%s~TEMP%d", directory.c_str(),
	    ++world.files_created);
	world.target[temporary_path] = scripted_file();
	return new_handle(false, temporary_path);
}

int
open_file(const file_entry *entry, int)
{
	if (world.source.count(entry->name) == 0)
		return -1;
	return new_handle(true, entry->name);
}

int
close_file(int handle)
{
	open_file_state &h = handles.at(handle);

	if (!h.open)
		return -1;
	h.open = false;
	world.open_handles--;
	// The handle is closed and counted off even when a failure is reported, so open_handles still
	// shows only handles left open.
	return (!h.is_source && world.failing_close_of_copy) ? -1 : 0;
}

int
read_file(int handle, void *to, int count)
{
	open_file_state &h = handles.at(handle);
	const std::string &content = file_of(handle).content;
	// At the end of the content this is 0, which is returned as a read of no bytes.
	size_t n = std::min((size_t)count, content.size() - h.position);

	if (++reads == world.failing_read)
		return -1;
	memcpy(to, content.data() + h.position, n);
	h.position += n;
	return (int)n;
}

int
write_file(int handle, const void *from, int count)
{
	file_of(handle).content.append((const char *)from, (size_t)count);
	return count;
}

int
set_file_stamp(int handle, const file_entry *source)
{
	if (world.failing_stamp)
		return -1;
	file_of(handle).date = source->date;
	file_of(handle).time = source->time;
	return 0;
}

int
remove_file(const char *path)
{
	return world.target.erase(path) == 1 ? 0 : -1;
}

// Deferring, the copies are finished `world.finish_after` hand-overs later,
// or all at the end of the run.
int
place_copy(int handle, const file_entry *, const char *temporary_path,
    const char *target_path)
{
	if (!world.deferring)
		return finish_placement(handle, temporary_path, target_path);
	// The present length of the output is the mark: a message goes in after all that was printed
	// before the hand-over. The handle stays open until then.
	pending.push_back({handle, temporary_path, target_path, world.output.size()});
	// With finish_after at 2, the third hand-over finishes all three copies, the new one included,
	// though the answer is still PLACE_PENDING.
	if (world.finish_after > 0 && (int)pending.size() > world.finish_after)
		finish_pending();
	return PLACE_PENDING;
}

unsigned char *
obtain_memory(int size)
{
	if (world.failing_memory || size > (int)sizeof buffer)
		return 0;
	// Every call gives the same buffer, with whatever the last use left in it.
	return buffer;
}

void
print_formatted(const char *format, ...)
{
	char line[512];
	va_list arguments;

	va_start(arguments, format);
	vsnprintf(line, sizeof line, format, arguments);
	va_end(arguments);
	world.output += line;
}

void
terminate(int status)
{
	// Has to precede the jump, from which control does not return here.
	finish_pending();
	world.exit_status = status;
	longjmp(at_exit, 1);
}

int
text_width(const char *text)
{
	return (int)strlen(text);
}

// Each call notes what the output held when the failure was explained.
void
explain_failure(const file_entry *entry)
{
	// A null entry is noted as an empty string, so the list has one element for each call.
	world.explained.push_back(entry == NULL ? "" : entry->name);
}
