#ifndef VDX_LIB_PLATFORM_FILE_H
#define VDX_LIB_PLATFORM_FILE_H

#include <cstdio>

/*
 * Opens a platform file for reading as a stdio stream over the node's device
 * calls, so files the node host serves read the same as plain ones. Returns none
 * with errno on failure.
 */
FILE *platform_fopen_read(const char *path);

/*
 * The three lines a node gets when it lacks a file or device the program needs,
 * then abort: the process cannot do anything useful here.
 */
[[noreturn]] void ssi_cannot_run();

#endif
