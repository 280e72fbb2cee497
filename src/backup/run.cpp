/*
 * The run driver: find out where the user is, derive the destination on
 * the hard disk, scan, and print the total line.
 */
#include "backup/backup.h"

file_counter file_count;
file_size byte_total;
char target_dir[PATH_LIMIT];
unsigned char *transfer_buffer;

void
run_backup(void)
{
	file_count = 0;
	byte_total = 0;

	/*
	 * Every copy needs the buffer, so without it nothing can be saved;
	 * say so before any file is touched rather than fail on each one.
	 */
	transfer_buffer = obtain_memory(CHUNK_SIZE);
	if (transfer_buffer == 0) {
		report_failure(MESSAGE_NO_MEMORY, 0);
		terminate(0);
	}

	/*
	 * A failed query leaves target_dir empty, so the drive test below
	 * ends the run as silently as a start from the wrong drive.
	 */
	if (current_directory_path(target_dir) != 0)
		target_dir[0] = '\0';
	if (target_dir[0] != SOURCE_DRIVE)
		terminate(0);
	target_dir[0] = TARGET_DRIVE;
	if (target_leads_back(target_dir)) {
		report_failure(MESSAGE_TARGET_LEADS_BACK, 0);
		terminate(0);
	}

	if (scan_directory() == 1)
		print_formatted("  total    %4ld files  %ld bytes\n",
		    (long)file_count, (long)byte_total);
	terminate(0);
}
