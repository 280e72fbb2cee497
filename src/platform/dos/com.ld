/*
 * KEEPWORK.COM: one flat image loaded at offset 100h of its segment, the
 * PSP below it.  The BSS and the stack follow the image in the same
 * segment and take no room in the file; start.S zeroes the one and checks
 * that DOS gave enough memory for both.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = 4096;

SECTIONS
{
	. = 0x100;
	.text : {
		*(.text.start)
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		__bss_end = .;
	}
	. = ALIGN(16);
	. += STACK_SIZE;
	__stack_top = .;
	__program_paragraphs = (__stack_top + 15) / 16;

	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr .comment .note .note.*)
		*(.init_array .fini_array .ctors .dtors)
	}
}

/* The stack is addressed with 32-bit offsets: it must end inside the segment. */
ASSERT(__stack_top <= 0xFFF0, "KEEPWORK.COM does not fit in one 64 KiB segment")
