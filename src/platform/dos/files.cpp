/*
 * Files by handle, and the safe replacement of a copy.  DOS numbers
 * handles from 0 and keeps 0 to 4 for the standard devices; -1 stands for
 * failure.
 */
#include "platform/dos/dos.h"

/* The temporary names: KEEPWRK0.$$$ to KEEPWRK9.$$$. */
static const char temporary_name[] = "KEEPWRK0.$$$";
enum {
	TEMPORARY_DIGIT = 7,	/* where the digit stands in temporary_name */
	TEMPORARY_NAMES = 10
};

/* A handle, or -1. */
static int
handle_or_failure(dos_registers *regs)
{
	return dos_call(regs) == 0 ? regs->ax : -1;
}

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
 * What stands at this path, of whatever kind.  3Ch would empty an existing
 * file, and 5Bh, which would not, is DOS 3 only; so on DOS 2 the check is a
 * search that sees hidden and system files and directories.
 */
static enum destination_state
destination_at(const char *path)
{
	unsigned char dta[SEARCH_BLOCK_SIZE];
	int result;

	result = dos_find_first(dta, path, ATTRIBUTE_ANY);
	if (result == DOS_FILE_NOT_FOUND || result == DOS_NO_MORE_FILES)
		return DESTINATION_MISSING;
	if (result != 0)
		return DESTINATION_UNKNOWN;
	if (dos_found_attribute(dta) & (ATTRIBUTE_READ_ONLY | ATTRIBUTE_NOT_ORDINARY))
		return DESTINATION_PROTECTED;
	return DESTINATION_REPLACEABLE;
}

/*
 * A free temporary name in the directory of `target_path`: one that no
 * entry has, and that is neither the target's own name nor `also_avoid`.
 */
static int
free_temporary_name(const char *target_path, const char *also_avoid, char *path)
{
	int directory_length = 0;
	int i, digit;

	for (i = 0; target_path[i] != '\0'; i++)
		if (target_path[i] == '\\')
			directory_length = i + 1;
	if (directory_length == 0
	    || directory_length + (int)sizeof temporary_name > PATH_LIMIT)
		return -1;
	for (i = 0; i < directory_length; i++)
		path[i] = target_path[i];
	for (i = 0; i < (int)sizeof temporary_name; i++)
		path[directory_length + i] = temporary_name[i];

	for (digit = 0; digit < TEMPORARY_NAMES; digit++) {
		path[directory_length + TEMPORARY_DIGIT] = (char)('0' + digit);
		if (!same_path(path, target_path) && !same_path(path, also_avoid)
		    && destination_at(path) == DESTINATION_MISSING)
			return 0;
	}
	return -1;
}

/*
 * The temporary file lies beside the target, so that the rename that puts
 * it in the target's place stays in one directory.  Its name is never the
 * target's own, and it is hidden until it is complete: a copy cut short by
 * a crash or a reset is never listed by DIR, never found by a search for
 * ordinary files, and so never taken for a saved file.  A destination
 * that place_copy would refuse is refused here already, before anything
 * is copied, so that a full disk cannot turn that refusal into a write
 * error.
 */
int
create_temporary_file(const char *target_path, char *temporary_path)
{
	dos_registers regs;

	if (destination_at(target_path) == DESTINATION_PROTECTED
	    || free_temporary_name(target_path, target_path, temporary_path) != 0) {
		temporary_path[0] = '\0';
		return -1;
	}
	dos_registers_for(&regs, 0x3C);
	regs.cx = ATTRIBUTE_HIDDEN;	/* see above */
	regs.dx = dos_offset(temporary_path);
	return handle_or_failure(&regs);
}

/* DOS itself refuses to open a read-only file for writing. */
int
open_file(const char *path, int access_mode)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x3D);
	regs.ax |= (uint8_t)access_mode;
	regs.dx = dos_offset(path);
	return handle_or_failure(&regs);
}

/* DOS writes the size and the stamp to the directory entry at the close. */
int
close_file(int handle)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x3E);
	regs.bx = (uint16_t)handle;
	return dos_call(&regs) == 0 ? 0 : -1;
}

int
read_file(int handle, void *buffer, int count)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x3F);
	regs.bx = (uint16_t)handle;
	regs.cx = (uint16_t)count;
	regs.dx = dos_offset(buffer);
	return dos_call(&regs) == 0 ? (int)regs.ax : -1;
}

/*
 * A full disk is no error to DOS: it writes what fits and says how much.
 * A count of 0 would cut the file at the file pointer, so it writes nothing.
 */
int
write_file(int handle, const void *buffer, int count)
{
	dos_registers regs;

	if (count == 0)
		return 0;
	dos_registers_for(&regs, 0x40);
	regs.bx = (uint16_t)handle;
	regs.cx = (uint16_t)count;
	regs.dx = dos_offset(buffer);
	return dos_call(&regs) == 0 ? (int)regs.ax : -1;
}

/* 57h/01 on the open handle: a later write would overwrite the stamp. */
int
set_file_stamp(int handle, uint16_t date, uint16_t time)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x57);
	regs.ax |= 0x01;
	regs.bx = (uint16_t)handle;
	regs.cx = time;
	regs.dx = date;
	return dos_call(&regs) == 0 ? 0 : -1;
}

static int
delete_path(const char *path)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x41);
	regs.dx = dos_offset(path);
	return dos_call(&regs);
}

int
remove_file(const char *path)
{
	return delete_path(path) == 0 ? 0 : -1;
}

/* 43h/01: gives the file these attribute bits. */
static int
set_attributes(const char *path, uint16_t attributes)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x43);
	regs.ax |= 0x01;
	regs.cx = attributes;
	regs.dx = dos_offset(path);
	return dos_call(&regs);
}

/* 56h: renames within one directory; 0 or the DOS error. */
static int
rename_path(const char *from, const char *to)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x56);
	regs.dx = dos_offset(from);
	regs.di = dos_offset(to);
	return dos_call(&regs);
}

/*
 * DOS cannot rename onto an existing file, and has no atomic replace.  So
 * the old copy is first renamed aside, not deleted: if the new copy then
 * cannot take its name, the old one is renamed back, and at no moment is
 * the disk without one complete copy.  A read-only copy, a hidden or system
 * file or a directory of that name is the user's and is refused before
 * anything changes.  The new copy loses its hidden bit first, so that what
 * takes the old one's place is an ordinary file.
 */
static int
replace_with(const char *new_path, const char *old_path)
{
	char aside_path[PATH_LIMIT];
	enum destination_state old_state;

	old_state = destination_at(old_path);
	if (old_state == DESTINATION_PROTECTED)
		return PLACE_REFUSED;
	if (old_state == DESTINATION_UNKNOWN || set_attributes(new_path, 0) != 0)
		return PLACE_FAILED;
	if (old_state == DESTINATION_MISSING)
		return rename_path(new_path, old_path) == 0 ? PLACE_DONE : PLACE_FAILED;

	if (free_temporary_name(old_path, new_path, aside_path) != 0
	    || rename_path(old_path, aside_path) != 0)
		return PLACE_FAILED;
	if (rename_path(new_path, old_path) != 0) {
		(void)rename_path(aside_path, old_path);	/* nothing else to try */
		return PLACE_FAILED;
	}
	(void)delete_path(aside_path);	/* a leftover is a spare old copy, no loss */
	return PLACE_DONE;
}

/*
 * The close writes the size and the stamp to the directory entry, so a
 * copy whose close fails is not known to be whole and is not put in place.
 */
int
place_copy(int handle, const char *temporary_path, const char *target_path)
{
	int placed;

	if (close_file(handle) != 0) {
		(void)delete_path(temporary_path);
		return PLACE_UNWRITTEN;
	}
	placed = replace_with(temporary_path, target_path);
	if (placed != PLACE_DONE)
		(void)delete_path(temporary_path);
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
