/*
 * TRIVIAL.COM: a .COM that does nothing but end, with, when built with
 * -D<name>, one thing that KEEPWORK.COM does with its memory or DOS's
 * before it ends, or that a .COM might do.  loadfix.py runs each under
 * DOSBox-X's LOADFIX, to tell which of them, if any, makes the emulator
 * die as it frees LOADFIX's memory.
 *
 *   STACK_LOW   SP at 0AE40h, near the top of KEEPWORK.COM's stack, not FFFEh
 *   STACK_ESP   the same through ESP, as KEEPWORK.COM sets it
 *   ZERO_BSS    32 KiB past the image zeroed with rep stosb, as its BSS is
 *   QUERIES     30h, 19h and 47h, what it asks DOS before it finds that it
 *               is not on D:
 *   RESIZE      its memory shrunk with 4Ah to 0AE4h paragraphs, about what
 *               KEEPWORK.COM needs (it does not resize its memory)
 *   EXIT_20     INT 20h instead of 4Ch, as it ends when it refuses to run
 */
	.code16
	.section .text
	.globl	_start
_start:
#ifdef STACK_LOW
	movw	$0xAE40, %sp
#endif
#ifdef STACK_ESP
	movl	$0xAE40, %esp
#endif
#ifdef ZERO_BSS
	cld
	movw	$image_end, %di
	movw	$0x8000, %cx
	xorb	%al, %al
	rep	stosb
#endif
#ifdef QUERIES
	movb	$0x30, %ah
	int	$0x21
	movb	$0x19, %ah
	int	$0x21
	movb	$0x47, %ah
	xorb	%dl, %dl
	movw	$image_end, %si
	int	$0x21
#endif
#ifdef RESIZE
	movw	$0xAE4, %bx
	movb	$0x4A, %ah
	int	$0x21
#endif
#ifdef EXIT_20
	int	$0x20
#else
	movw	$0x4C00, %ax
	int	$0x21
#endif
image_end:

	.section .note.GNU-stack, "", @progbits
