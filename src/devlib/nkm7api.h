/*
 * nkm7api: the module library of the NKM crate system for the NKM7 32-bit
 * digital-input module.
 *
 * Drives one NKM7 through a connection of its own to the crate server: mark
 * sources and marks, the input port, and streamed acquisition with its data
 * check. The caller owns the record, keeps it at one address while the module
 * is open, and lends it to every call; NKM7_Close releases what the library
 * keeps behind it.
 *
 * Order of use: NKM7_Init, NKM7_Open, then NKM7_Config and the operations,
 * NKM7_Close.
 */
#ifndef NKM7API_H
#define NKM7API_H

#include <stddef.h>
#include <stdint.h>

#if defined(NKM_BUILDING_LIBRARY)
#define NKM7_API __attribute__((visibility("default")))
#else
#define NKM7_API
#endif

#ifndef NKM_STATIC_ASSERT
#ifdef __cplusplus
#define NKM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NKM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------ */

/* Mark sources, for SecondMarkMode and StartMarkMode. */
#define NKM7_MARK_INTERNAL 0        /* the module makes the marks */
#define NKM7_MARK_INTERNAL_OUTPUT 1 /* the module makes them and passes them on to its output */
#define NKM7_MARK_EXTERNAL 2        /* marks come from the module's input only */

/* Stream rates the module runs at, in words per second. NKM7_Config rounds the
 * rate to the nearest whole number of words per second. */
#define NKM7_MIN_STREAM_RATE 1.0
#define NKM7_MAX_STREAM_RATE 20000000.0

/* Time-mark word of each stream data word:
 *   bits 0..19   rolling check counter, +1 per word, wraps at 2^20, 0 at stream start
 *   bits 20..27  check byte: the four bytes of the data word and the low byte of
 *                the counter, exclusive-or'ed
 *   bit 30       a start mark fell on this word
 *   bit 31       a second mark fell on this word */
#define NKM7_MARK_COUNTER_MASK 0x000FFFFFu
#define NKM7_MARK_CHECK_SHIFT 20
#define NKM7_MARK_CHECK_MASK 0x0FF00000u
#define NKM7_MARK_START_FLAG 0x40000000u
#define NKM7_MARK_SECOND_FLAG 0x80000000u

typedef struct TModuleRecord {
  uint8_t LibraryPrivate0[32]; /* the library's own; never touch */
  /* Kept current by the library while the module is open, with one atomic
   * 32-bit store: upper 16 bits the start marks, lower 16 bits the second marks
   * counted since the open, each wrapping at 65536. Read it with one atomic
   * 32-bit load. */
  uint32_t TimeMarks;
  uint8_t LibraryPrivate1[4];
  double StreamRate;      /* words per second; NKM7_Config sets it to the rate the module runs at */
  int32_t SecondMarkMode; /* NKM7_MARK_INTERNAL, NKM7_MARK_INTERNAL_OUTPUT or NKM7_MARK_EXTERNAL */
  int32_t StartMarkMode;  /* the same three codes */
  uint8_t LibraryPrivate2[64];
} TModuleRecord;

NKM_STATIC_ASSERT(sizeof(TModuleRecord) == 120, "TModuleRecord is 120 bytes");
NKM_STATIC_ASSERT(offsetof(TModuleRecord, TimeMarks) == 32, "TimeMarks at 32");
NKM_STATIC_ASSERT(offsetof(TModuleRecord, StreamRate) == 40, "StreamRate at 40");
NKM_STATIC_ASSERT(offsetof(TModuleRecord, SecondMarkMode) == 48, "SecondMarkMode at 48");
NKM_STATIC_ASSERT(offsetof(TModuleRecord, StartMarkMode) == 52, "StartMarkMode at 52");

/* ---- Result codes --------------------------------------------------------
 * Zero and up is success, negative is an error. The numbers that nkmapi.h also
 * defines mean the same there, and they are what the crate server reports on
 * the wire. Whoever adds a code adds its name and message in result_codes too. */
enum {
  NKM7_OK = 0,
  NKM7_ERR_BAD_RECORD = -1,      /* record not initialised, already closed, or not this library's */
  NKM7_ERR_BAD_ARGUMENT = -2,    /* null pointer or value out of range */
  NKM7_ERR_NOT_OPEN = -3,        /* the record has no open module */
  NKM7_ERR_ALREADY_OPEN = -4,    /* NKM7_Open on a record that is open */
  NKM7_ERR_CONNECT = -5,         /* the crate server cannot be reached */
  NKM7_ERR_TIMEOUT = -6,         /* the server did not answer within the time-out */
  NKM7_ERR_CONNECTION_LOST = -7, /* the server closed the connection or died */
  NKM7_ERR_PROTOCOL = -8,        /* malformed, oversized or unexpected frame; version mismatch */
  NKM7_ERR_UNKNOWN_CRATE = -9,   /* no crate with that serial */
  NKM7_ERR_MODULE_BUSY =
      -10, /* opened although another client holds the module; the record is usable */
  NKM7_ERR_NO_RESOURCES = -11, /* out of memory or connection handles */
  NKM7_ERR_SERVER = -12,       /* the server failed the request without a more specific code */
  NKM7_ERR_BAD_SETTING = -14,  /* NKM_SERVER_ADDRESS, NKM_SERVER_PORT or NKM_TIMEOUT_MS, as
                                  NKM7_Init read it, does not parse or is out of range */
  NKM7_ERR_BAD_SLOT = -20,     /* slot not in 1 to 16 */
  NKM7_ERR_NO_MODULE = -21,    /* the slot holds no NKM7 */
  NKM7_ERR_BAD_RATE = -22,     /* StreamRate not a number or outside the module's rates */
  NKM7_ERR_BAD_MODE = -23,     /* SecondMarkMode or StartMarkMode not 0, 1 or 2 */
  NKM7_ERR_NO_STREAM = -24,    /* receive while no stream runs */
  NKM7_ERR_MODULE_FAULT = -25, /* the module reported a hardware fault */
  NKM7_ERR_DATA_CHECK = -4046  /* the data check failed: a word was lost, corrupted or dropped */
};

/* ---- Functions -----------------------------------------------------------
 * Every function takes the record first and returns an int32_t result. A null,
 * uninitialised, closed or foreign record gets NKM7_ERR_BAD_RECORD; a dead or
 * silent server gets NKM7_ERR_CONNECT, NKM7_ERR_TIMEOUT or
 * NKM7_ERR_CONNECTION_LOST within the library's time-out: 3 seconds a request,
 * or the milliseconds (1 to 600000) the environment variable NKM_TIMEOUT_MS
 * gives (tests). The environment is read by NKM7_Init only, never by a request. */

/* Fills the whole record with defaults: rate 1000 words/s, both mark modes
 * internal, TimeMarks 0, fresh private bytes, and reads NKM_TIMEOUT_MS for the
 * record's module; a value there, in NKM_SERVER_ADDRESS or in NKM_SERVER_PORT
 * that does not parse or is out of range makes NKM7_Open fail. A record that
 * still holds an open module at this address has it closed first; the record's
 * old contents are not read. Returns NKM7_OK, or NKM7_ERR_BAD_ARGUMENT for null. */
NKM7_API int32_t NKM7_Init(TModuleRecord* Module);

/* Opens the module in slot 1 to 16 of the crate with that serial (16
 * characters, zero-filled) through the server at that address (host byte
 * order) and port. Returns NKM7_OK, or NKM7_ERR_MODULE_BUSY when another client
 * holds the module (the module is open all the same and must be closed), or
 * NKM7_ERR_BAD_SETTING, NKM7_ERR_BAD_SLOT, NKM7_ERR_UNKNOWN_CRATE,
 * NKM7_ERR_NO_MODULE, NKM7_ERR_ALREADY_OPEN and the connection errors. */
NKM7_API int32_t NKM7_Open(TModuleRecord* Module, uint32_t ServerAddress, uint16_t ServerPort,
                           const char* CrateSerial, int32_t Slot);

/* Stops a running stream and releases the module and everything the library
 * holds for it. Returns NKM7_OK, or NKM7_ERR_NOT_OPEN. */
NKM7_API int32_t NKM7_Close(TModuleRecord* Module);

/* Sends StreamRate, SecondMarkMode and StartMarkMode to the module and sets
 * StreamRate to the rate the module then runs at (an integral rate stays the
 * same). Returns NKM7_OK, or NKM7_ERR_BAD_RATE, NKM7_ERR_BAD_MODE,
 * NKM7_ERR_NOT_OPEN and the connection errors. */
NKM7_API int32_t NKM7_Config(TModuleRecord* Module);

/* Has the module generate one start mark (counted in the upper half of
 * TimeMarks unless StartMarkMode is external). */
NKM7_API int32_t NKM7_MakeStartMark(TModuleRecord* Module);

/* Switch the module's second marks on and off. With an internal source one
 * mark a second is counted in the lower half of TimeMarks. */
NKM7_API int32_t NKM7_StartSecondMark(TModuleRecord* Module);
NKM7_API int32_t NKM7_StopSecondMark(TModuleRecord* Module);

/* Reads the 32-bit input port once: Port 1 in bits 0..7 up to Port 4 in bits
 * 24..31. On failure *Value is left alone. */
NKM7_API int32_t NKM7_ReadPort(TModuleRecord* Module, uint32_t* Value);

/* Start and stop streamed acquisition at the configured rate. Starting resets
 * the check counter and the library's stream buffer. A start that times out
 * leaves no stream running here, even when the server's reply comes later; a
 * stop holds from the call on, whatever becomes of its reply. */
NKM7_API int32_t NKM7_StartStreamRead(TModuleRecord* Module);
NKM7_API int32_t NKM7_StopStreamRead(TModuleRecord* Module);

/* Waits until Count words have arrived or TimeoutMs milliseconds have passed,
 * then writes the words from index 0 on: each data word into Data, its
 * time-mark word into Marks at the same index. Never writes more than Count
 * entries. Returns the number of words written (0 to Count), or
 * NKM7_ERR_NO_STREAM at once when no stream runs, NKM7_ERR_BAD_ARGUMENT,
 * NKM7_ERR_CONNECTION_LOST (when nothing is left to hand over; NKM7_ERR_PROTOCOL
 * when a malformed frame from the server ended the connection). */
NKM7_API int32_t NKM7_Recv(TModuleRecord* Module, uint32_t* Data, uint32_t* Marks, int32_t Count,
                           int32_t TimeoutMs);

/* Checks *Count words of a packet: each time-mark word's counter follows the one
 * before, across packets too, and its check byte matches the data word; a ring
 * overflow in the library since the last check fails it as well, at the word
 * that came after the lost ones (a loss after the packet fails the next check).
 * Leaves in *Count the number of words verified good from index 0 on. Returns NKM7_OK, or
 * NKM7_ERR_DATA_CHECK, NKM7_ERR_BAD_ARGUMENT (negative count: *Count is left
 * alone), NKM7_ERR_NOT_OPEN. */
NKM7_API int32_t NKM7_ProcessData(TModuleRecord* Module, const uint32_t* Data,
                                  const uint32_t* Marks, int32_t* Count);

/* The code's constant name ("NKM7_ERR_DATA_CHECK") and a one-line message for
 * the operator. Unknown codes get "NKM7_UNKNOWN" and a message saying so. The
 * strings are static. */
NKM7_API const char* NKM7_ResultName(int32_t Result);
NKM7_API const char* NKM7_ResultMessage(int32_t Result);

/* The library's version, "major.minor.patch" (the major number is the one in
 * the file name, libnkm7api.so.1). Needs no record and may be called at any
 * time from any thread. The string is static. */
NKM7_API const char* NKM7_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* NKM7API_H */
