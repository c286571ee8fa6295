/* The user address limit of a task (get_fs / set_fs in asm/uaccess.h). */
#ifndef NK_ASM_SEGMENT_H
#define NK_ASM_SEGMENT_H

typedef struct {
	unsigned long seg;
} mm_segment_t;

#endif
