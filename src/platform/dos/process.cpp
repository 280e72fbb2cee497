/*
 * The process on DOS: the start after start.S, the one block of memory,
 * and the exit.
 */
#include "platform/dos/dos.h"

/*
 * A static array rather than an allocation: start.S has checked that the
 * memory DOS gave the program holds the whole BSS, this buffer included.
 */
unsigned char transfer_space[TRANSFER_BUFFER_SIZE];

extern "C" [[noreturn]] void dos_start(void);

/* Called by start.S once the stack is set and the BSS zeroed. */
void
dos_start(void)
{
	run_backup();
	terminate(0);
}

unsigned char *
obtain_memory(int size)
{
	if (size > TRANSFER_BUFFER_SIZE)
		return 0;
	return transfer_space;
}

/* The listing first: it may itself go to a file on the hard disk. */
void
terminate(int status)
{
	flush_output();
	flush_disk_buffers();
	for (;;)
		(void)dos_service_dx((uint16_t)(0x4C00 | (uint8_t)status), 0);
}
