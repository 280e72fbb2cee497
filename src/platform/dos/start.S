/*
 * Start-up of KEEPWORK.COM.  DOS loads a .COM image at offset 100h of one
 * segment, with CS, DS, ES and SS all at its PSP, and gives it all the
 * memory there is; but that may be less than the program needs, the
 * processor may be older than the 80386 that g++'s code needs, and an
 * older DOS may lack the services it calls.  All three are checked here,
 * before any C++ runs, because the C++ code needs its zeroed BSS and its
 * stack.  Up to have_memory every instruction is one the 8086 has.
 *
 * A refusal prints its line with 09h, which DOS 1 has too, and ends with
 * INT 20h, which every DOS has (CS is at the PSP, as it is in a .COM) and
 * which gives status 0, keepwork's status on every path.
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
	movb	$4, %cl
	shlw	%cl, %ax
	movw	%ax, %sp
stack_fits:
	/*
	 * The 8086 and 80186 keep FLAGS bits 12 to 15 set.  A 286 in real
	 * mode keeps bits 12 to 14 (IOPL and NT) clear; a 386 lets them be
	 * set.  Under a virtual-8086 monitor the flags may read as the
	 * monitor pleases, but only a 386 or later runs one: the PE bit of
	 * the machine status word (SMSW, a 286 instruction) says so.
	 */
	pushfw
	popw	%dx			/* the flags as they were, put back below */
	movw	%dx, %ax
	andw	$0x0FFF, %ax
	call	flags_as_set
	andw	$0xF000, %ax
	cmpw	$0xF000, %ax
	je	old_processor
	smsw	%ax
	testb	$1, %al
	jnz	have_386
	movw	%dx, %ax
	orw	$0x7000, %ax
	call	flags_as_set
	testw	$0x7000, %ax
	jnz	have_386
old_processor:
	movw	$old_processor_text, %dx
	jmp	refuse

/* What FLAGS read as with AX put in them; then they are DX again. */
flags_as_set:
	pushw	%ax
	popfw
	pushfw
	popw	%ax
	pushw	%dx
	popfw
	ret

have_386:
	/*
	 * DOS 1 answers 30h with AL = 0.  It has neither the handle services
	 * nor 4Ch.
	 */
	movb	$0x30, %ah
	int	$0x21
	cmpb	$2, %al
	jae	have_dos_2
	movw	$old_dos_text, %dx
	jmp	refuse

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
refuse:
	movb	$0x09, %ah
	int	$0x21
	int	$0x20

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
old_processor_text:
	.ascii	"keepwork: needs an 80386 or later\r\n$"
old_dos_text:
	.ascii	"keepwork: needs MS-DOS 2.0 or later\r\n$"
no_memory_text:
	.ascii	"keepwork: not enough memory to run, nothing was saved\r\n$"

	.section .note.GNU-stack, "", @progbits
