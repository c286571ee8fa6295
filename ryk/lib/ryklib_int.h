/* Shared between the device access and the message calls of the library. */
#ifndef RYKLIB_INT_H
#define RYKLIB_INT_H

/* Drops every event the FIFO holds (they belonged to the process that opened
 * the descriptor they came through). */
void ryk_fifo_clear(void);

#endif
