/*
 * PARENT.COM: runs a program as its child, inside DOS, and reports on it.
 *
 *   PARENT [kib] E:\KEEPWORK.COM
 *
 * With kib, all but that many KiB of the free memory is taken away first,
 * as LOADFIX does, so that the child is given no more than kib KiB, with a
 * block of PARENT.COM's right above them.
 * Every INT 21h service that the child calls is noted (its AH), and the
 * memory control block chain is walked before and after the child runs.
 * After the child's own output the report follows on standard output, each
 * line starting with "@":
 *
 *   @before 0192 M 0008 0004      one per block: segment, type, owner, size
 *   @after  0192 M 0008 0004
 *   @exec 0000                    what EXEC (4B00h) returned in AX, 0 if done
 *   @services 4B 30 19 ... 4C     AH of each call, in order, from the EXEC on
 *
 * A type other than M or Z ends a walk with "@before broken" or "@after
 * broken".  It is built by the same g++ as KEEPWORK.COM and linked at 100h
 * into a flat image.
 */
	.code16
	.set	LOG_SIZE, 4096
	.set	GUARD, 16		/* paragraphs above the child's memory */
	/* One section, data and all, so that its size is known to the assembler. */
	.section .text
	.globl	_start
_start:
	/* The stack goes inside the image's own memory, which is then all we keep. */
	movw	$stack_top, %sp
	movw	$(image_end - _start + 0x100 + 15) / 16, %bx
	movb	$0x4A, %ah
	int	$0x21

	call	parse_tail
	movw	$before_tag, %si
	call	walk_chain
	call	take_memory

	/* From here on every INT 21h is noted, the EXEC first. */
	movw	$0x3521, %ax
	int	$0x21
	movw	%bx, old_21
	movw	%es, old_21 + 2
	movw	$0x2521, %ax
	movw	$note_service, %dx
	int	$0x21
	movb	$1, tracing

	pushw	%ds
	popw	%es
	movw	%cs, exec_tail + 2
	movw	%cs, exec_fcb1 + 2
	movw	%cs, exec_fcb2 + 2
	movw	$exec_block, %bx
	movw	program, %dx
	movw	%sp, saved_sp
	movw	$0x4B00, %ax
	int	$0x21
	/* DOS 2 keeps no register but CS and IP across EXEC. */
	movw	%cs, %bx
	movw	%bx, %ds
	movw	%bx, %es
	cli
	movw	%bx, %ss
	movw	saved_sp, %sp
	sti
	jc	exec_failed
	xorw	%ax, %ax
exec_failed:
	movw	%ax, exec_result
	movb	$0, tracing
	pushw	%ds
	lds	old_21, %dx
	movw	$0x2521, %ax
	int	$0x21
	popw	%ds

	call	give_memory_back
	movw	$after_tag, %si
	call	walk_chain
	movw	$exec_tag, %si
	call	put_string
	movw	exec_result, %ax
	call	put_word
	call	put_newline
	call	put_services
	movw	$0x4C00, %ax
	int	$0x21

/* The INT 21h hook: notes AH while tracing, then goes on into DOS. */
note_service:
	pushf
	cmpb	$0, %cs:tracing
	je	1f
	cmpw	$LOG_SIZE, %cs:log_count
	jae	1f
	pushw	%bx
	movw	%cs:log_count, %bx
	movb	%ah, %cs:log(%bx)
	incw	%cs:log_count
	popw	%bx
1:	popf
	ljmpw	*%cs:old_21

/* The tail: an optional decimal number of KiB, then the program's path. */
parse_tail:
	movw	$0x81, %si
	call	skip_spaces
	xorw	%bx, %bx
1:	movb	(%si), %al
	subb	$'0', %al
	cmpb	$9, %al
	ja	2f
	cbtw
	imulw	$10, %bx
	addw	%ax, %bx
	incw	%si
	jmp	1b
2:	movw	%bx, child_kib
	call	skip_spaces
	movw	%si, program
3:	cmpb	$0x0D, (%si)
	je	4f
	cmpb	$' ', (%si)
	je	4f
	incw	%si
	jmp	3b
4:	movb	$0, (%si)
	ret

skip_spaces:
	cmpb	$' ', (%si)
	jne	1f
	incw	%si
	jmp	skip_spaces
1:	ret

/*
 * Takes all the free memory but child_kib KiB, and leaves those between
 * two blocks of its own: the largest free block, less that much, a guard
 * of GUARD paragraphs at its top and their control blocks, is allocated,
 * then the child's share and the guard, and the share is freed again.  DOS
 * gives the child that share, and a program that writes past the end of
 * its memory damages the guard's control block, which the walk after it
 * shows.
 */
take_memory:
	movw	child_kib, %cx
	jcxz	1f
	shlw	$6, %cx			/* KiB to paragraphs */
	movw	$0xFFFF, %bx
	movb	$0x48, %ah
	int	$0x21			/* fails, with the largest block in BX */
	subw	$GUARD + 2, %bx
	jbe	1f
	subw	%cx, %bx
	jbe	1f
	movb	$0x48, %ah
	int	$0x21
	jc	1f
	movw	%ax, taken
	movw	%cx, %bx
	movb	$0x48, %ah
	int	$0x21
	jc	1f
	movw	%ax, %dx		/* the child's share */
	movw	$GUARD, %bx
	movb	$0x48, %ah
	int	$0x21
	jc	1f
	movw	%ax, guard
	movw	%dx, %es
	movb	$0x49, %ah
	int	$0x21
	pushw	%ds
	popw	%es
1:	ret

give_memory_back:
	movw	taken, %ax
	call	free_block
	movw	guard, %ax
free_block:
	testw	%ax, %ax
	jz	1f
	movw	%ax, %es
	movb	$0x49, %ah
	int	$0x21
	pushw	%ds
	popw	%es
1:	ret

/* Prints one line per memory control block, with the tag at SI in front. */
walk_chain:
	movw	%si, walk_tag
	movb	$0x52, %ah
	int	$0x21
	movw	%es:-2(%bx), %di	/* the first block's segment */
	pushw	%ds
	popw	%es
	movw	$200, walk_left
1:	movw	walk_tag, %si
	call	put_string
	movw	%di, %ax
	call	put_word
	pushw	%ds
	movw	%di, %ds
	movb	0, %cl
	movw	1, %dx
	movw	3, %bx
	popw	%ds
	cmpb	$'M', %cl
	je	2f
	cmpb	$'Z', %cl
	je	2f
	movw	$broken_text, %si
	call	put_string
	jmp	put_newline
2:	movb	$' ', %al
	call	put_char
	movb	%cl, %al
	call	put_char
	movb	$' ', %al
	call	put_char
	movw	%dx, %ax
	call	put_word
	movb	$' ', %al
	call	put_char
	movw	%bx, %ax
	call	put_word
	call	put_newline
	cmpb	$'Z', %cl
	je	3f
	decw	walk_left
	jz	3f
	addw	%bx, %di
	incw	%di
	jmp	1b
3:	ret

put_services:
	movw	$services_tag, %si
	call	put_string
	xorw	%di, %di
1:	cmpw	log_count, %di
	jae	2f
	movb	$' ', %al
	call	put_char
	movb	log(%di), %al
	call	put_byte
	incw	%di
	jmp	1b
2:	jmp	put_newline

/* Output, one character at a time through 02h, which goes to standard output. */
put_word:
	pushw	%ax
	movb	%ah, %al
	call	put_byte
	popw	%ax
put_byte:
	pushw	%ax
	shrb	$4, %al
	call	put_digit
	popw	%ax
put_digit:
	andb	$0x0F, %al
	addb	$'0', %al
	cmpb	$'9', %al
	jbe	put_char
	addb	$'A' - '9' - 1, %al
put_char:
	pushw	%ax
	pushw	%dx
	movb	%al, %dl
	movb	$0x02, %ah
	int	$0x21
	popw	%dx
	popw	%ax
	ret

put_string:
	lodsb
	testb	%al, %al
	jz	1f
	call	put_char
	jmp	put_string
1:	ret

put_newline:
	movb	$0x0D, %al
	call	put_char
	movb	$0x0A, %al
	jmp	put_char

before_tag:	.asciz	"@before "
after_tag:	.asciz	"@after "
exec_tag:	.asciz	"@exec "
services_tag:	.asciz	"@services"
broken_text:	.asciz	" broken"
/* EXEC's parameter block: the parent's environment, an empty tail, no FCBs. */
exec_block:	.word	0
exec_tail:	.word	empty_tail, 0
exec_fcb1:	.word	0x5C, 0
exec_fcb2:	.word	0x6C, 0
empty_tail:	.byte	0, 0x0D
tracing:	.byte	0
	.balign	2
log_count:	.word	0
taken:		.word	0
guard:		.word	0

old_21:		.space	4
saved_sp:	.space	2
exec_result:	.space	2
child_kib:	.space	2
program:	.space	2
walk_tag:	.space	2
walk_left:	.space	2
log:		.space	LOG_SIZE
	.balign	2
		.space	512
stack_top:
image_end:

	.section .note.GNU-stack, "", @progbits
