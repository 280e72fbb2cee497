/*
 * The glove box: the one place that loads registers, fires INT 21h and
 * hands back what DOS left in them, flags included.  Everything else in
 * dos/ is C++ over a dos_registers record.
 *
 * g++ -m16 code runs in real mode with 32-bit operand sizes, calls with
 * calll and returns with retl, and keeps the record's address in EAX
 * (regparm(1)).  The registers it expects to survive a call (EBX, ESI, EDI,
 * EBP, and DS, ES for the compiler's own addressing) are saved here in
 * full, because DOS changes the 16-bit halves that carry its results.
 */
	.code16
	.section .text
	.globl	dos_interrupt
	.type	dos_interrupt, @function
dos_interrupt:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushw	%ds
	pushw	%es
	pushl	%eax			/* the record, at -20(%ebp) */

	movl	%eax, %edi
	movw	14(%edi), %es
	movw	2(%edi), %bx
	movw	4(%edi), %cx
	movw	6(%edi), %dx
	movw	8(%edi), %si
	pushw	12(%edi)		/* ds and di go last: they address the record */
	pushw	10(%edi)
	movw	0(%edi), %ax
	popw	%di
	popw	%ds

	int	$0x21

	/*
	 * DOS may have changed DS and DI; the record is reached through SS,
	 * which is still ours, with its address taken from the stack frame.
	 */
	pushfw
	pushw	%di
	movl	-20(%ebp), %edi
	movw	%ax, %ss:0(%edi)
	movw	%bx, %ss:2(%edi)
	movw	%cx, %ss:4(%edi)
	movw	%dx, %ss:6(%edi)
	movw	%si, %ss:8(%edi)
	popw	%ss:10(%edi)
	movw	%ds, %ss:12(%edi)
	movw	%es, %ss:14(%edi)
	popw	%ss:16(%edi)

	popl	%eax
	popw	%es
	popw	%ds
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	retl
	.size	dos_interrupt, . - dos_interrupt

	.section .note.GNU-stack, "", @progbits
