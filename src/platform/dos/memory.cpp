/*
 * The four functions that g++ may call on its own, for a struct copy or a
 * zeroed array, even in freestanding code.  They are built with
 * -fno-tree-loop-distribute-patterns, so that g++ does not turn these very
 * loops back into calls to themselves.
 */
#include <stddef.h>

extern "C" {

void *
memcpy(void *to, const void *from, size_t count)
{
	unsigned char *t = (unsigned char *)to;
	const unsigned char *f = (const unsigned char *)from;

	while (count-- > 0)
		*t++ = *f++;
	return to;
}

void *
memmove(void *to, const void *from, size_t count)
{
	unsigned char *t = (unsigned char *)to;
	const unsigned char *f = (const unsigned char *)from;

	if (t < f) {
		while (count-- > 0)
			*t++ = *f++;
	} else {
		while (count-- > 0)
			t[count] = f[count];
	}
	return to;
}

void *
memset(void *to, int value, size_t count)
{
	unsigned char *t = (unsigned char *)to;

	while (count-- > 0)
		*t++ = (unsigned char)value;
	return to;
}

int
memcmp(const void *a, const void *b, size_t count)
{
	const unsigned char *x = (const unsigned char *)a;
	const unsigned char *y = (const unsigned char *)b;

	for (; count > 0; count--, x++, y++)
		if (*x != *y)
			return *x < *y ? -1 : 1;
	return 0;
}

}
