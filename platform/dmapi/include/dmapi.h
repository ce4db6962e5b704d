/*
 * qor8-1.5-x86: the board family's older device API. It lists every board of the family, also
 * those that came up without controller firmware, opens one at a time and downloads controller
 * firmware into it.
 *
 * Every function returns an int32_t result: 0 for success, otherwise one of the DM_ERROR_* codes
 * below. DmGetLastErrorText turns a result into a text; for a code that has failed before, the
 * text is the one of its latest failure, which names the board, handle, index or file concerned.
 * Out-arguments are written only on success.
 *
 * Order of calls: DmInitEx, DmEnumerate, then DmEnumerateInfo and DmOpen with the indices of that
 * latest enumeration, DmInt0 and DmClose with the handle from DmOpen, and DmDeInit at the end.
 * Every call but DmInitEx and DmGetLastErrorText fails with DM_ERROR_NOT_INITIALISED before
 * DmInitEx and after DmDeInit. The functions may be called from any thread; they run one at a time.
 */
#ifndef DMAPI_H
#define DMAPI_H

#include <stdint.h>

#if defined(__i386__)
#define DM_CALL __attribute__((cdecl))
#else
#define DM_CALL
#endif
#define DM_API __attribute__((visibility("default")))

/* Size of the name and text buffers that DmEnumerateInfo and DmGetLastErrorText fill: they write
 * at most DM_TEXT_BUFFER_SIZE - 1 characters and a terminating zero. */
#define DM_TEXT_BUFFER_SIZE 16384

/* The filter of DmEnumerate that selects every board of the family. */
#define DM_FILTER_ALL (-1)

/* The states that DmEnumerateInfo reports. */
#define DM_STATE_NEEDS_FIRMWARE 2 /* the controller waits for its firmware (DmInt0) */
#define DM_STATE_CONFIGURED 3     /* the controller runs its firmware */

/* Results. */
#define DM_OK 0
#define DM_ERROR_NOT_INITIALISED 1     /* called before DmInitEx or after DmDeInit */
#define DM_ERROR_ALREADY_INITIALISED 2 /* DmInitEx twice without DmDeInit between */
#define DM_ERROR_NO_HOST 3             /* the simulated host cannot be reached, or went away */
#define DM_ERROR_INVALID_ARGUMENT 4    /* a null pointer, a filter other than DM_FILTER_ALL, a negative type */
#define DM_ERROR_INVALID_INDEX 5       /* no such index in the latest enumeration, or none yet */
#define DM_ERROR_DEVICE_GONE 6         /* the board has left the machine since it was listed */
#define DM_ERROR_IN_USE 7              /* the board is open in another program or handle */
#define DM_ERROR_INVALID_HANDLE 8      /* -1, never issued, closed, or released by DmDeInit */
#define DM_ERROR_FILE 9                /* the firmware file is missing, unreadable or too large */
#define DM_ERROR_FIRMWARE_REFUSED 10   /* the board refused the image: the text says why */
#define DM_ERROR_DEVICE 11             /* the board failed the request in another way */

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the library ready: connects to the simulated host. folder is the caller's program folder
 * (any non-null text is accepted; the library keeps no files of its own). Fails with
 * DM_ERROR_NO_HOST when no simulated host answers, DM_ERROR_ALREADY_INITIALISED when it is ready
 * already, DM_ERROR_INVALID_ARGUMENT for a null folder. */
DM_API int32_t DM_CALL DmInitEx(const char* folder);

/* Lists the boards that filter selects (only DM_FILTER_ALL, every board of the family, is
 * accepted), replacing the previous list, and writes their number to *count. Indices 0 to
 * count - 1 then stay valid for DmEnumerateInfo and DmOpen until the next DmEnumerate. */
DM_API int32_t DM_CALL DmEnumerate(int32_t filter, int32_t* count);

/* Describes entry index of the latest enumeration as it was when listed: its name (the board's
 * friendly name and, in parentheses, its serial number) into name (DM_TEXT_BUFFER_SIZE bytes),
 * its state (DM_STATE_*), extra (the board's device type code), its USB vendor and product id.
 * Fails with DM_ERROR_INVALID_INDEX for an index outside the list. */
DM_API int32_t DM_CALL DmEnumerateInfo(int32_t index, char* name, int32_t* state, int32_t* extra,
                                       int32_t* vendorId, int32_t* productId);

/* Opens entry index of the latest enumeration for this caller alone and writes a new handle
 * (never -1, never reused while the process runs) to *handle. Fails with DM_ERROR_IN_USE when
 * the board is open in another program or under another handle of this one,
 * DM_ERROR_DEVICE_GONE when it has left since DmEnumerate, DM_ERROR_INVALID_INDEX for an index
 * outside the list. */
DM_API int32_t DM_CALL DmOpen(int32_t index, int32_t* handle);

/* Reads the firmware image file at path (backslashes count as folder separators) and hands it to
 * the board of handle, which must need firmware of device type code type. On success the board
 * leaves the machine and comes back running that firmware (state DM_STATE_CONFIGURED, same serial
 * number, a new enumeration lists it); the handle stays open until DmClose but reaches nothing
 * any more. Fails with DM_ERROR_FILE naming the path, DM_ERROR_FIRMWARE_REFUSED when the board
 * refuses the image (wrong device type, bad magic, short file, CRC mismatch, firmware running
 * already) and then stays as it was, DM_ERROR_INVALID_ARGUMENT for a null path or a negative
 * type (the board is not asked), DM_ERROR_INVALID_HANDLE, DM_ERROR_DEVICE_GONE. */
DM_API int32_t DM_CALL DmInt0(int32_t handle, int32_t type, const char* path);

/* Closes handle and releases its board: returns once the host has let the board go (waiting up
 * to 5 s), so that another program's open that follows succeeds. Fails with
 * DM_ERROR_INVALID_HANDLE for -1 and for a handle that is not open. */
DM_API int32_t DM_CALL DmClose(int32_t handle);

/* Closes every handle still open as DmClose does, forgets the enumeration and disconnects from
 * the host. Fails with DM_ERROR_NOT_INITIALISED when the library is not ready; that text also
 * names why the last DmInitEx failed, if it did. */
DM_API int32_t DM_CALL DmDeInit(void);

/* Writes the text for result into text (DM_TEXT_BUFFER_SIZE bytes): the text of the latest
 * failure with that code, or the code's general text when it has not failed yet. Works at any
 * time. Returns 0; for 0 or an unknown code it writes a text saying so and returns
 * DM_ERROR_INVALID_ARGUMENT, as it does (writing nothing) for a null text. */
DM_API int32_t DM_CALL DmGetLastErrorText(int32_t result, char* text);

#ifdef __cplusplus
}
#endif

#endif
