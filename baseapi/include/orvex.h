/*
 * orvex core library: find, open and drive the boards of a vendor and product id.
 *
 * Every function except OxGetLastErrorText returns an int32_t error number: 0 for success,
 * any other value names a failure whose text is fetched once with OxGetLastErrorText. A failure
 * whose own text cannot be kept for want of memory still gets a number: one fixed number whose
 * text, "Out of memory.", can be fetched any number of times. No exception leaves a function.
 * Out-arguments and caller buffers are written only on success (a block read that fails
 * during the transfer may have filled part of its data buffer).
 *
 * Text buffers: every function that writes a text takes a caller buffer of at least
 * OX_TEXT_BUFFER_SIZE bytes; it is zero-filled and receives at most OX_TEXT_BUFFER_SIZE - 1
 * characters.
 *
 * Handles and error numbers are opaque int32_t values from two separate counters; they read as
 * negative numbers. Any thread may call any function at any time: calls on different boards run
 * in parallel, calls on one board one after the other.
 */
#ifndef ORVEX_H
#define ORVEX_H

#include <stdint.h>

#if defined(__i386__)
#define OX_CALL __attribute__((cdecl))
#else
#define OX_CALL
#endif
#define OX_API __attribute__((visibility("default")))

#define OX_TEXT_BUFFER_SIZE 16384

/* Bit 0 of the flags of OxReadBlock and OxWriteBlock: every word goes to, or comes from, the one
 * address. The other bits are ignored. */
#define OX_CONSTANT_ADDRESS 1

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every open handle without closing its board; the board stays open until the next
 * OxEnumerate. Returns 0. */
OX_API int32_t OX_CALL OxCleanup(void);

/* Closes the board of handle and forgets the handle; the same enumeration entry can be opened
 * again. Fails for a handle that is not open. */
OX_API int32_t OX_CALL OxClose(int32_t handle);

/* Lists the attached boards of vid:pid, replacing the previous list (boards of open handles keep
 * working). Writes *count, the number of entries, on success. */
OX_API int32_t OX_CALL OxEnumerate(uint16_t vid, uint16_t pid, int32_t* count);

/* Writes the board's derivate id (0 to 127) to *id on success; fails for an erased id. */
OX_API int32_t OX_CALL OxGetDerivateId(int32_t handle, int32_t* id);

/* Writes the board's derivate text (at most 31 characters) to buffer on success. */
OX_API int32_t OX_CALL OxGetDerivateInfo(int32_t handle, char* buffer);

/* Writes the controller firmware version to *major, *minor and *build (always 0) on success. */
OX_API int32_t OX_CALL OxGetFirmwareVersion(int32_t handle, int32_t* major, int32_t* minor,
                                            int32_t* build);

/* Writes the text of a failure into buffer and forgets it: each text can be fetched once. An
 * unknown number (never issued or fetched already) writes an empty text. */
OX_API void OX_CALL OxGetLastErrorText(int32_t errorNumber, char* buffer);

/* Writes the board's serial number (at most 16 characters) to buffer on success. */
OX_API int32_t OX_CALL OxGetSerialNumber(int32_t handle, char* buffer);

/* Writes the board's user id (at most 64 characters, empty when erased) to buffer on success. */
OX_API int32_t OX_CALL OxGetUserId(int32_t handle, char* buffer);

/* Writes the library version 1.0.0 to *major, *minor and *build. Returns 0. */
OX_API int32_t OX_CALL OxGetVersion(int32_t* major, int32_t* minor, int32_t* build);

/* Returns 0; a host program calls it before anything else by convention only. */
OX_API int32_t OX_CALL OxInit(void);

/* Opens entry enumId (0 <= enumId < count) of the last OxEnumerate and writes its new handle
 * to *handle on success. Fails when the board is open already. */
OX_API int32_t OX_CALL OxOpen(int32_t enumId, int32_t* handle);

/* Configures the FPGA from a design file; every byte is bit-reversed on the way to the board.
 * Takes the transfer time plus 300 ms. */
OX_API int32_t OX_CALL OxProgramFpgaFromBin(int32_t handle, const char* path);

/* Configures the FPGA from size bytes at data, already in the board's bit order. With compressed
 * not 0, data is a 4-byte little-endian length followed by a zlib stream of the design. */
OX_API int32_t OX_CALL OxProgramFpgaFromMemory(int32_t handle, const void* data, int32_t size,
                                               int32_t compressed);

/* Reads size bytes (at most 16,777,215) from address into data. */
OX_API int32_t OX_CALL OxReadBlock(int32_t handle, uint32_t address, void* data, int32_t size,
                                   int32_t flags);

/* Writes the 32-bit register at address to *value on success. */
OX_API int32_t OX_CALL OxReadRegister(int32_t handle, uint32_t address, uint32_t* value);

/* Resets the FPGA. */
OX_API int32_t OX_CALL OxResetFpga(int32_t handle);

/* Log lines on standard output: errors above 0, warnings above 1, debug lines above 2. The level
 * starts at 2; any value is taken. Returns 0. */
OX_API int32_t OX_CALL OxSetLogLevel(int32_t level);

/* Sets the board's bulk transfer timeout until the next OxSetTimeout or open (1,000 ms). */
OX_API int32_t OX_CALL OxSetTimeout(int32_t handle, uint32_t milliseconds);

/* Writes the board's user id (at most 63 bytes; an empty text erases it). */
OX_API int32_t OX_CALL OxSetUserId(int32_t handle, const char* text);

/* Writes size bytes (at most 16,777,215) from data to address. */
OX_API int32_t OX_CALL OxWriteBlock(int32_t handle, uint32_t address, const void* data,
                                    int32_t size, int32_t flags);

/* Writes value to the 32-bit register at address. */
OX_API int32_t OX_CALL OxWriteRegister(int32_t handle, uint32_t address, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */
