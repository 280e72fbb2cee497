/*
 * Start-up of KEEPWORK.COM.  DOS loads a .COM image at offset 100h of one
 * segment, with CS, DS, ES and SS all at its PSP, and gives it all the
 * memory there is; but that may be less than the program needs, and an
 * older DOS may lack the services it calls.  Both are checked here, before
 * any C++ runs, because the C++ code needs its zeroed BSS and its stack.
 */
	.code16
	.section .text.start, "ax"
	.globl	_start
_start:
	/*
	 * With less than 64 KiB, MS-DOS starts a .COM with SP at the top of
	 * the memory it gave; an emulator may leave SP at FFFEh all the same,
	 * past the end of that memory, where the first push would overwrite
	 * whatever lies beyond it (the next memory control block, say).  So
	 * before anything is pushed, SP is put at the top of our memory.
	 */
	movw	0x0002, %ax
	movw	%cs, %bx
	subw	%bx, %ax
	cmpw	$0x1000, %ax
	jae	stack_fits
	shlw	$4, %ax
	movw	%ax, %sp
stack_fits:
	/*
	 * DOS 1 answers 30h with AL = 0.  It has neither the handle services
	 * nor 4Ch, so the message goes out with 09h and the program ends the
	 * DOS 1 way, INT 20h with CS at the PSP (as it is in a .COM).
	 */
	movb	$0x30, %ah
	int	$0x21
	cmpb	$2, %al
	jae	have_dos_2
	movw	$old_dos_text, %dx
	movb	$0x09, %ah
	int	$0x21
	int	$0x20

have_dos_2:
	/*
	 * The PSP's word at offset 2 is the first segment past the memory
	 * DOS gave us.  Code, data, BSS (with the transfer buffer) and the
	 * stack must all lie below it.
	 */
	movw	0x0002, %ax
	movw	%cs, %bx
	subw	%bx, %ax
	cmpw	$__program_paragraphs, %ax
	jae	have_memory
	movw	$no_memory_text, %dx
	movb	$0x09, %ah
	int	$0x21
	movw	$0x4c00, %ax		/* keepwork's status is 0 on every path */
	int	$0x21

have_memory:
	/* The compiler addresses the stack through ESP: its top half must be 0. */
	movl	$__stack_top, %esp
	cld
	movw	$__bss_start, %di
	movw	$__bss_end, %cx
	subw	%di, %cx
	xorb	%al, %al
	rep	stosb
	calll	dos_start		/* never returns */

	.section .rodata
old_dos_text:
	.ascii	"keepwork: needs MS-DOS 2.0 or later\r\n$"
no_memory_text:
	.ascii	"keepwork: not enough memory to run, nothing was saved\r\n$"

	.section .note.GNU-stack, "", @progbits
