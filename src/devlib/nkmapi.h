/*
 * nkmapi: the crate client library of the NKM crate system.
 *
 * Reaches a crate server, lists the crates it serves and the module-type codes
 * in the 16 slots of one crate. The caller owns the record and lends it to every
 * call; what the library keeps behind it is released by NKM_Close.
 *
 * Order of use: NKM_Init, NKM_Open (server connection), NKM_GetCrates, NKM_Close;
 * then NKM_Init, the serial copied into CrateSerial, NKM_Open (crate connection),
 * NKM_GetCrateModules, ..., NKM_Close.
 */
#ifndef NKMAPI_H
#define NKMAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(NKM_BUILDING_LIBRARY)
#define NKM_API __attribute__((visibility("default")))
#else
#define NKM_API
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

#define NKM_SERIAL_LENGTH 16  /* characters of a crate serial, zero-filled, no terminator at 16 */
#define NKM_MAX_CRATES 16     /* entries of the table NKM_GetCrates fills */
#define NKM_SLOT_COUNT 16     /* slots of a crate; entry i of the code table is slot i + 1 */
#define NKM_CODE_NKM7 0x0707  /* module-type code of an NKM7 digital-input module */
#define NKM_CODE_EMPTY 0x0000 /* module-type code of an empty slot */

/* Default crate server: 127.0.0.1 on this port. The environment variables
 * NKM_SERVER_ADDRESS (dotted IPv4) and NKM_SERVER_PORT (1 to 65535) override
 * what NKM_Init fills in, so tests can reach a server on an ephemeral port. */
#define NKM_DEFAULT_SERVER_ADDRESS 0x7F000001u /* 127.0.0.1, host byte order */
#define NKM_DEFAULT_SERVER_PORT 7707

#pragma pack(push, 1)
typedef struct TCrateChannel {
  uint32_t ServerAddress;              /* IPv4 address, host byte order; set by NKM_Init */
  uint16_t ServerPort;                 /* set by NKM_Init */
  char CrateSerial[NKM_SERIAL_LENGTH]; /* crate to open; all zero opens a server connection */
  uint8_t LibraryPrivate[14];          /* the library's own; never touch */
} TCrateChannel;
#pragma pack(pop)

NKM_STATIC_ASSERT(sizeof(TCrateChannel) == 36, "TCrateChannel is 36 bytes");
NKM_STATIC_ASSERT(offsetof(TCrateChannel, ServerAddress) == 0, "ServerAddress at 0");
NKM_STATIC_ASSERT(offsetof(TCrateChannel, ServerPort) == 4, "ServerPort at 4");
NKM_STATIC_ASSERT(offsetof(TCrateChannel, CrateSerial) == 6, "CrateSerial at 6");
NKM_STATIC_ASSERT(offsetof(TCrateChannel, LibraryPrivate) == 22, "private bytes at 22");

/* ---- Result codes --------------------------------------------------------
 * Zero and up is success, negative is an error. The same numbers mean the same
 * in nkm7api.h, and they are what the crate server reports on the wire.
 * Whoever adds a code adds its name and message in result_codes too. */
enum {
  NKM_OK = 0,
  NKM_ERR_BAD_RECORD = -1,      /* record not initialised, already closed, or not this library's */
  NKM_ERR_BAD_ARGUMENT = -2,    /* null pointer or value out of range */
  NKM_ERR_NOT_OPEN = -3,        /* the record has no open connection */
  NKM_ERR_ALREADY_OPEN = -4,    /* NKM_Open on a record that is open */
  NKM_ERR_CONNECT = -5,         /* the crate server cannot be reached */
  NKM_ERR_TIMEOUT = -6,         /* the server did not answer within the time-out */
  NKM_ERR_CONNECTION_LOST = -7, /* the server closed the connection or died */
  NKM_ERR_PROTOCOL = -8,        /* malformed, oversized or unexpected frame; version mismatch */
  NKM_ERR_UNKNOWN_CRATE = -9,   /* no crate with that serial */
  NKM_ERR_NO_RESOURCES = -11,   /* out of memory or connection handles */
  NKM_ERR_SERVER = -12,         /* the server failed the request without a more specific code */
  NKM_ERR_NOT_CRATE = -13,  /* the request needs a crate connection, the record has a server one */
  NKM_ERR_BAD_SETTING = -14 /* NKM_SERVER_ADDRESS, NKM_SERVER_PORT or NKM_TIMEOUT_MS, as NKM_Init
                               read it, does not parse or is out of range */
};

/* ---- Functions -----------------------------------------------------------
 * Every function takes the record by address and returns an int32_t result.
 * A null, uninitialised, closed or foreign record gets NKM_ERR_BAD_RECORD; a
 * dead or silent server gets NKM_ERR_CONNECT, NKM_ERR_TIMEOUT or
 * NKM_ERR_CONNECTION_LOST within the library's time-out: 3 seconds a request,
 * or the milliseconds (1 to 600000) the environment variable NKM_TIMEOUT_MS
 * gives (tests). The environment is read by NKM_Init only, never by a request. */

/* Fills the whole record with defaults: the server address and port, an empty
 * serial and fresh private bytes, and reads NKM_SERVER_ADDRESS, NKM_SERVER_PORT
 * and NKM_TIMEOUT_MS for the record's connection; a variable that does not parse
 * or is out of range leaves its default and makes NKM_Open fail. A record that
 * still holds an open connection at this address has it closed first; the
 * record's old contents are not read. Returns NKM_OK, or NKM_ERR_BAD_ARGUMENT
 * for null. */
NKM_API int32_t NKM_Init(TCrateChannel* Channel);

/* Opens the connection the record describes: with an all-zero CrateSerial one to
 * the server, else one to that crate. Returns NKM_OK; NKM_ERR_BAD_SETTING,
 * NKM_ERR_ALREADY_OPEN, NKM_ERR_CONNECT, NKM_ERR_TIMEOUT, NKM_ERR_PROTOCOL,
 * NKM_ERR_UNKNOWN_CRATE. */
NKM_API int32_t NKM_Open(TCrateChannel* Channel);

/* Writes the serials of the server's crates into the first entries of the
 * table, without gaps, each zero-filled after its last character; entries past
 * the last crate are left alone. At most NKM_MAX_CRATES entries are written.
 * Returns the number of crates written (0 and up), or NKM_ERR_NOT_OPEN,
 * NKM_ERR_BAD_ARGUMENT and the connection errors. */
NKM_API int32_t NKM_GetCrates(TCrateChannel* Channel,
                              char Serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH]);

/* Writes the 16 module-type codes of the connected crate, entry i for slot
 * i + 1 (NKM_CODE_NKM7 marks an NKM7). Needs a crate connection. Returns
 * NKM_OK, or NKM_ERR_NOT_CRATE, NKM_ERR_NOT_OPEN, NKM_ERR_BAD_ARGUMENT and the
 * connection errors. */
NKM_API int32_t NKM_GetCrateModules(TCrateChannel* Channel, uint16_t Codes[NKM_SLOT_COUNT]);

/* Ends the record's connection and releases what the library holds for it.
 * Returns NKM_OK, or NKM_ERR_NOT_OPEN when nothing is open. */
NKM_API int32_t NKM_Close(TCrateChannel* Channel);

/* The code's constant name ("NKM_ERR_TIMEOUT") and a one-line message for the
 * operator. Unknown codes get "NKM_UNKNOWN" and a message saying so. The
 * strings are static. */
NKM_API const char* NKM_ResultName(int32_t Result);
NKM_API const char* NKM_ResultMessage(int32_t Result);

/* The library's version, "major.minor.patch" (the major number is the one in
 * the file name, libnkmapi.so.1). Needs no record and may be called at any
 * time from any thread. The string is static. */
NKM_API const char* NKM_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* NKMAPI_H */
