/*
 * The safe copy on DOS: a temporary file beside the destination, and the
 * renames that put it in the destination's place.  DOS can neither rename
 * onto an existing file nor replace one atomically, so a replacement is
 * four steps, ordered so that what a reset can leave between them is
 * always a complete copy under a name the user can find (README.md, "What
 * a reset can leave").
 */
#include "platform/dos/dos.h"

/*
 * The temporary names: KW000000.$$$ to KW999999.$$$, counted on through
 * the run.  A directory holds at most 65536 entries, so however many
 * leftovers it has, some name is free, and a counter that goes on from
 * where the last one stood reaches it after passing each leftover once.
 */
static char temporary_name[] = "KW000000.$$$";
enum {
	TEMPORARY_DIGITS = 2,	/* where the counter starts in temporary_name */
	TEMPORARY_END = 8,	/* and where it ends */
	DIRECTORY_ENTRIES = 65536,	/* the most that a FAT directory holds */
	STANDARD_OUTPUT = 1,
	IOCTL_DEVICE = 0x80,	/* 44h/00: the handle is a device, not a file */
	IOCTL_DRIVE = 0x3F,	/* 44h/00: a file's drive, 0 for A: */
	HARD_DISK_DRIVE = TARGET_DRIVE - 'A'	/* 0 for A: */
};
static_assert(DIRECTORY_PREFIX + DIRECTORY_LIMIT + 1 + sizeof temporary_name
    <= PATH_LIMIT, "a temporary name fits beside the longest directory");

static int disk_changed;	/* the run has written to the hard disk */
static int leftovers_reclaimed;	/* the destination directory has been swept */

static int
same_path(const char *a, const char *b)
{
	for (; *a != '\0' && *a == *b; a++, b++)
		continue;
	return *a == *b;
}

enum destination_state {
	DESTINATION_MISSING,
	DESTINATION_REPLACEABLE,	/* an ordinary file that may be replaced */
	DESTINATION_PROTECTED,		/* read-only, hidden, system or a directory */
	DESTINATION_UNKNOWN		/* the search itself failed */
};

/*
 * What stands at this path, of whatever kind, into `found`.  3Ch would
 * empty an existing file, and 5Bh, which would not, is DOS 3 only; so on
 * DOS 2 the check is a search that sees hidden and system files and
 * directories.
 */
static enum destination_state
destination_at(const char *path, file_entry *found)
{
	unsigned char dta[SEARCH_BLOCK_SIZE];
	int result;

	result = dos_find_first(dta, path, ATTRIBUTE_ANY);
	if (result == DOS_FILE_NOT_FOUND || result == DOS_NO_MORE_FILES)
		return DESTINATION_MISSING;
	if (result != 0)
		return DESTINATION_UNKNOWN;
	dos_found_entry(dta, found);
	if (found->attribute & (ATTRIBUTE_READ_ONLY | ATTRIBUTE_NOT_ORDINARY))
		return DESTINATION_PROTECTED;
	return DESTINATION_REPLACEABLE;
}

/*
 * `name` in the directory of `target_path`, into `path`: the length of the
 * directory part, or -1 when the target has none or it is longer than DOS
 * allows (a current directory that DOS itself let grow past its limit),
 * so that nothing is written there.
 */
static int
name_beside(const char *target_path, const char *name, char *path)
{
	int directory_length = 0;
	int i;

	for (i = 0; target_path[i] != '\0'; i++)
		if (target_path[i] == '\\')
			directory_length = i + 1;
	if (directory_length == 0
	    || directory_length > DIRECTORY_PREFIX + DIRECTORY_LIMIT + 1)
		return -1;
	for (i = 0; i < directory_length; i++)
		path[i] = target_path[i];
	for (i = 0; i < (int)sizeof temporary_name; i++)
		path[directory_length + i] = name[i];
	return directory_length;
}

/* The counter of temporary_name one on, 999999 followed by 000000. */
static void
next_temporary_name(void)
{
	int i;

	for (i = TEMPORARY_END - 1; i >= TEMPORARY_DIGITS; i--) {
		if (++temporary_name[i] <= '9')
			return;
		temporary_name[i] = '0';
	}
}

/* Whether a found name is a temporary name, whatever its counter. */
static int
is_temporary_name(const char *name)
{
	int i;

	for (i = 0; i < (int)sizeof temporary_name; i++)
		if (i >= TEMPORARY_DIGITS && i < TEMPORARY_END
		    ? name[i] < '0' || name[i] > '9' : name[i] != temporary_name[i])
			return 0;
	return 1;
}

/*
 * Every temporary file is hidden until its copy is complete and the old
 * copy is set aside, so a hidden temporary name with no other attribute is
 * a copy of keepwork's that a reset cut short or never put in place: the
 * file it was meant for is untouched.  Once a run, before its first copy,
 * they are deleted, so that they neither pile up nor use the disk unseen.
 * An ordinary one may be the only copy of a file, and is kept.  DOS goes
 * on with a search after an entry it found is deleted, as the entry's
 * place in the directory stays where it was.
 */
static void
reclaim_leftovers(const char *target_path)
{
	unsigned char dta[SEARCH_BLOCK_SIZE];
	char path[PATH_LIMIT];
	file_entry found;
	int directory_length, i, result;

	leftovers_reclaimed = 1;
	directory_length = name_beside(target_path, temporary_name, path);
	if (directory_length < 0)
		return;
	for (i = TEMPORARY_DIGITS; i < TEMPORARY_END; i++)
		path[directory_length + i] = '?';
	for (result = dos_find_first(dta, path, ATTRIBUTE_ANY); result == 0;
	    result = dos_find_next(dta)) {
		dos_found_entry(dta, &found);
		if (!is_temporary_name(found.name) || (found.attribute
		    & (ATTRIBUTE_READ_ONLY | ATTRIBUTE_NOT_ORDINARY)) != ATTRIBUTE_HIDDEN)
			continue;
		(void)name_beside(target_path, found.name, path);
		if (!same_path(path, target_path) && remove_file(path) == 0)
			disk_changed = 1;
	}
}

/*
 * A free temporary name in the directory of `target_path`: one that no
 * entry has, and that is neither the target's own name nor `also_avoid`.
 * The counter stays at the name found, which is free again once its file
 * is renamed or deleted.  Among as many names as a directory has entries,
 * and the two avoided, one is free; a search that fails for another
 * reason than finding nothing (no such directory) ends the hunt.
 */
static int
free_temporary_name(const char *target_path, const char *also_avoid, char *path)
{
	file_entry found;
	enum destination_state state;
	long tries;

	for (tries = 0; tries < DIRECTORY_ENTRIES + 2;
	    tries++, next_temporary_name()) {
		if (name_beside(target_path, temporary_name, path) < 0)
			return -1;
		if (same_path(path, target_path) || same_path(path, also_avoid))
			continue;
		state = destination_at(path, &found);
		if (state == DESTINATION_MISSING)
			return 0;
		if (state == DESTINATION_UNKNOWN)
			return -1;
	}
	return -1;
}

/* 3Ch: a new, empty file with these attributes; a handle or -1. */
static int
create_path(const char *path, uint16_t attributes)
{
	return dos_handle(dos_service(0x3C00, 0, attributes, dos_offset(path)));
}

/*
 * The temporary file lies beside the target, so that the renames that put
 * it in the target's place stay in one directory, and it is hidden (see
 * reclaim_leftovers).  A destination that place_copy would refuse is
 * refused here already, before anything is copied, so that a full disk
 * cannot turn that refusal into a write error.
 */
int
create_temporary_file(const file_entry *source, const char *target_path,
    char *temporary_path)
{
	file_entry found;
	int handle;

	(void)source;	/* a DOS file is found by its path */
	temporary_path[0] = '\0';
	if (destination_at(target_path, &found) == DESTINATION_PROTECTED)
		return -1;
	if (!leftovers_reclaimed)
		reclaim_leftovers(target_path);
	if (free_temporary_name(target_path, target_path, temporary_path) != 0) {
		temporary_path[0] = '\0';
		return -1;
	}
	handle = create_path(temporary_path, ATTRIBUTE_HIDDEN);
	if (handle >= 0)
		disk_changed = 1;
	return handle;
}

/* 42h: moves the file pointer; the new position, or -1. */
static file_size
seek_handle(int handle, uint8_t origin, file_size offset)
{
	dos_answer answer;

	answer = dos_service((uint16_t)(0x4200 | origin), (uint16_t)handle,
	    (uint16_t)((uint32_t)offset >> 16), (uint16_t)offset);
	if (answer.failed)
		return -1;
	return (file_size)((uint32_t)answer.dx << 16 | answer.ax);
}

/*
 * The size and stamp that DOS holds for an open file (57h/00, and 42h to
 * the end and back), the very values its close writes to the directory.
 */
static int
open_file_facts(int handle, file_entry *facts)
{
	dos_answer answer;
	file_size position;

	answer = dos_service(0x5700, (uint16_t)handle, 0, 0);
	if (answer.failed)
		return -1;
	facts->time = answer.cx;
	facts->date = answer.dx;
	position = seek_handle(handle, 1, 0);
	facts->size = seek_handle(handle, 2, 0);
	if (position < 0 || facts->size < 0 || seek_handle(handle, 0, position) < 0)
		return -1;
	return 0;
}

/*
 * Whether the destination may be the file that DOS holds open as standard
 * output (KEEPWORK >> C:\WORK\LOG.TXT): replacing that would leave DOS to
 * write a stale size and cluster over the new entry when it closes the
 * file.  DOS 2 cannot name the file behind a handle, but 44h/00 tells
 * whether it is a file and on which drive.  Closing a duplicate of the
 * handle (45h, 3Eh) makes DOS write the entry of the file as it stands;
 * then a destination with the same stamp and no more bytes than the output
 * holds is taken for it.  When DOS does not answer, it is taken for it too.
 */
static int
output_may_be(const char *path)
{
	dos_answer answer;
	file_entry output, found;

	answer = dos_service(0x4400, STANDARD_OUTPUT, 0, 0);
	if (answer.failed || (answer.dx & IOCTL_DEVICE) != 0
	    || (answer.dx & IOCTL_DRIVE) != HARD_DISK_DRIVE)
		return 0;
	answer = dos_service(0x4500, STANDARD_OUTPUT, 0, 0);
	if (!answer.failed)
		(void)close_file(answer.ax);	/* only there to update the entry */
	if (open_file_facts(STANDARD_OUTPUT, &output) != 0
	    || destination_at(path, &found) != DESTINATION_REPLACEABLE)
		return 1;
	return found.date == output.date && found.time == output.time
	    && found.size <= output.size;
}

/* 43h/01: gives the file these attribute bits. */
static int
set_attributes(const char *path, uint16_t attributes)
{
	return dos_status(dos_service(0x4301, 0, attributes, dos_offset(path)));
}

/* 56h: renames within one directory; 0 or the DOS error. */
static int
rename_path(const char *from, const char *to)
{
	return dos_status(dos_service_indexed(0x5600, dos_offset(from), 0, to));
}

/*
 * MS-DOS renames an entry in place, but a DOS may instead add a new entry
 * and drop the old one, and in a full directory drop it all the same and
 * report success, its clusters lost.  So before any rename there must be a
 * free entry: a probe file is made under a free temporary name, and
 * deleted again, its entry left free for the rename.  The name is the one
 * the old copy is then set aside under.
 */
static int
make_room_for_rename(const char *target_path, const char *new_path, char *aside_path)
{
	int handle;

	if (free_temporary_name(target_path, new_path, aside_path) != 0)
		return -1;
	handle = create_path(aside_path, ATTRIBUTE_HIDDEN);
	if (handle < 0)
		return -1;
	(void)close_file(handle);	/* empty: nothing to lose */
	return remove_file(aside_path);
}

/*
 * Whatever DOS reported, the copy is looked up again under its name: it is
 * there only as an ordinary file with the size and stamp it was written
 * with.
 */
static int
copy_is_at(const char *path, const file_entry *copy)
{
	file_entry found;

	return destination_at(path, &found) == DESTINATION_REPLACEABLE
	    && found.size == copy->size && found.date == copy->date
	    && found.time == copy->time;
}

/*
 * The old copy is renamed aside, not deleted, and the new one loses its
 * hidden bit only then: a reset before that leaves the old copy and a
 * hidden, reclaimable file; a reset after it leaves both copies, each
 * complete.  If the new copy then does not take the name, the old one is
 * renamed back.  A read-only copy, a hidden or system file or a directory
 * of that name is the user's and is refused before anything changes.
 */
static int
replace_with(const char *new_path, const char *old_path, const file_entry *copy)
{
	char aside_path[PATH_LIMIT];
	file_entry old_entry;
	enum destination_state old_state;

	old_state = destination_at(old_path, &old_entry);
	if (old_state == DESTINATION_PROTECTED)
		return PLACE_REFUSED;
	if (old_state == DESTINATION_UNKNOWN
	    || (old_state == DESTINATION_REPLACEABLE && output_may_be(old_path))
	    || make_room_for_rename(old_path, new_path, aside_path) != 0)
		return PLACE_FAILED;
	if (old_state == DESTINATION_MISSING)
		aside_path[0] = '\0';
	else if (rename_path(old_path, aside_path) != 0)
		return PLACE_FAILED;

	if (set_attributes(new_path, ATTRIBUTE_ARCHIVE) != 0
	    || rename_path(new_path, old_path) != 0 || !copy_is_at(old_path, copy)) {
		if (aside_path[0] != '\0')
			(void)rename_path(aside_path, old_path);	/* nothing else to try */
		return PLACE_FAILED;
	}
	if (aside_path[0] != '\0')
		(void)remove_file(aside_path);	/* a leftover is a spare old copy, no loss */
	return PLACE_DONE;
}

/*
 * The close writes the size and the stamp to the directory entry, so a
 * copy whose close fails is not known to be whole and is not put in place;
 * nor is one whose size and stamp cannot be had to check it by.
 */
int
place_copy(int handle, const file_entry *source, const char *temporary_path,
    const char *target_path)
{
	file_entry copy;
	int known, placed;

	(void)source;	/* a DOS file is found by its path */
	known = open_file_facts(handle, &copy) == 0;
	if (close_file(handle) != 0 || !known) {
		(void)remove_file(temporary_path);
		return PLACE_UNWRITTEN;
	}
	placed = replace_with(temporary_path, target_path, &copy);
	if (placed != PLACE_DONE)
		(void)remove_file(temporary_path);
	return placed;
}

/*
 * DOS 2 has no way to tell what a drive letter really reaches (SUBST and
 * JOIN come later), so C: is taken for the hard disk it names.
 */
int
target_leads_back(const char *target_dir)
{
	(void)target_dir;
	return 0;
}

/*
 * 0Dh writes every buffer DOS holds for any disk, so that under a
 * write-behind cache the copies listed are on the disk when the run ends.
 */
void
flush_disk_buffers(void)
{
	if (disk_changed)
		(void)dos_service_dx(0x0D00, 0);	/* it answers nothing */
}
