/*
 * nkmapi: the crate client library of the NKM crate system.
 *
 * Reaches a crate server, lists the crates it serves and the module-type codes
 * in the 16 slots of one crate. The caller owns the record, keeps it at one
 * address while it is open, and lends it to every call; what the library keeps
 * behind it is released by NKM_Close.
 *
 * Order of use: NKM_Init, NKM_Open (server connection), NKM_GetCrates, NKM_Close;
 * then NKM_Init, the serial copied into CrateSerial, NKM_Open (crate connection),
 * NKM_GetCrateModules, ..., NKM_Close.
 */
#ifndef NKMAPI_H
#define NKMAPI_H

#include <stddef.h>
#include <stdint.h>

/* Helpers of this header alone: undefined again at its end, so that none of
 * them reaches the code that includes it. */
#if defined(NKM_BUILDING_LIBRARY)
#define NKM_API __attribute__((visibility("default")))
#else
#define NKM_API
#endif
#ifdef __cplusplus
#define NKM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NKM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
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
 * NKM_SERVER_ADDRESS and NKM_SERVER_PORT (1 to 65535) override what NKM_Init
 * fills in, so tests can reach a server on an ephemeral port. The address is
 * a dotted IPv4 address, an IPv6 address (fd00::2 or [fd00::2]) or a host
 * name. ServerAddress holds 32 bits: NKM_Init puts an IPv4 address there as
 * itself, and for a name or an IPv6 address 0.0.0.0, which both libraries
 * read as "the server NKM_SERVER_ADDRESS named at the last Init"; the open
 * resolves it within the time-out and tries each of its addresses in turn
 * (the next as soon as one refuses, or once one that does not answer has had
 * its share of the time left, at most 250 ms, while it keeps its chance), and
 * fails with NKM_ERR_UNRESOLVED when it does not resolve.
 *
 * Across fork: records open before a fork stay the parent's. In the child
 * every call on them answers NKM_ERR_INHERITED at once and sends nothing;
 * NKM_Close (NKM_OK) or NKM_Init frees only the child's copy. The child opens
 * records of its own as usual. */
#define NKM_DEFAULT_SERVER_ADDRESS 0x7F000001u /* 127.0.0.1, host byte order */
#define NKM_DEFAULT_SERVER_PORT 7707

#pragma pack(push, 1)
typedef struct TCrateChannel {
  uint32_t ServerAddress;              /* IPv4, host byte order, or 0.0.0.0 for a name; NKM_Init */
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
  NKM_ERR_BAD_RECORD = -1,      /* record null, not initialised, closed, or not this library's */
  NKM_ERR_BAD_ARGUMENT = -2,    /* null table, or a value out of range */
  NKM_ERR_NOT_OPEN = -3,        /* the record has no open connection */
  NKM_ERR_ALREADY_OPEN = -4,    /* NKM_Open on a record that is open */
  NKM_ERR_CONNECT = -5,         /* the crate server cannot be reached */
  NKM_ERR_TIMEOUT = -6,         /* the server did not answer within the time-out */
  NKM_ERR_CONNECTION_LOST = -7, /* the server closed the connection or died */
  NKM_ERR_PROTOCOL = -8,        /* malformed, oversized or unexpected frame; version mismatch */
  NKM_ERR_UNKNOWN_CRATE = -9,   /* no crate with that serial */
  NKM_ERR_NO_RESOURCES = -11,   /* out of memory or connection handles */
  NKM_ERR_SERVER = -12,         /* the server failed the request without a more specific code */
  NKM_ERR_NOT_CRATE = -13,   /* the request needs a crate connection, the record has a server one */
  NKM_ERR_BAD_SETTING = -14, /* NKM_SERVER_ADDRESS, NKM_SERVER_PORT or NKM_TIMEOUT_MS, as NKM_Init
                               read it, does not parse or is out of range */
  NKM_ERR_UNRESOLVED =
      -15,                /* the server's host name does not resolve, or not within the time-out */
  NKM_ERR_INHERITED = -16 /* the record was opened by the parent of this forked process: it
                             stays the parent's, and only NKM_Init or NKM_Close may touch it */
};

/* The code's constant name ("NKM_ERR_TIMEOUT") and a one-line message for the
 * operator. Need no record; any code, known or not: unknown codes get
 * "NKM_UNKNOWN" and a message saying so. Never fail; the strings are static. */
NKM_API const char* NKM_ResultName(int32_t Result);
NKM_API const char* NKM_ResultMessage(int32_t Result);

/* The library's version, "major.minor.patch" (the major number is the one in
 * the file name, libnkmapi.so.1). Needs no record, never fails; the string is
 * static. */
NKM_API const char* NKM_Version(void);

/* ---- Rules every function of a record keeps -----------------------------
 * The record comes first, by address, and the result is an int32_t.
 *
 * Records: a null record gets NKM_ERR_BAD_RECORD from every function,
 * NKM_Init included, and nothing is written; so does a record that NKM_Init
 * never filled, one closed since its open (NKM_Init it again to reuse it), a
 * copy of an open record, or one whose private bytes were written. The record
 * is checked before the other arguments; a null table after it gets
 * NKM_ERR_BAD_ARGUMENT.
 *
 * Time-out: a dead or silent server gives a connection error within the
 * library's time-out, 3 seconds a request, or the milliseconds (1 to 600000)
 * the environment variable NKM_TIMEOUT_MS gives (tests). The environment is
 * read by NKM_Init only, never by a request.
 *
 * The connection errors, which every call that talks to the server can end
 * with: NKM_ERR_TIMEOUT (the server did not answer in time; the connection may
 * go on), NKM_ERR_CONNECTION_LOST and NKM_ERR_PROTOCOL (the connection is gone:
 * every later request on the record answers one of them until NKM_Close), and,
 * for NKM_Open, NKM_ERR_CONNECT. A request can also end with any other negative
 * code the server answers it with (NKM_ERR_SERVER when it names no better one),
 * and any call with NKM_ERR_NO_RESOURCES when memory runs out.
 *
 * ---- Threads -------------------------------------------------------------
 * Every function may be called from any thread.
 * - Different records: calls run at the same time and do not wait for one
 *   another; each open record has a connection of its own.
 * - One record, from several threads at once: NKM_GetCrates and
 *   NKM_GetCrateModules take turns on the record's connection, each waiting
 *   for the request before it to end and then at most the time-out for its own
 *   reply. NKM_Close and NKM_Init wait for the request running on the record
 *   to end, then end the connection. A request begun before them may still
 *   run, or answer NKM_ERR_CONNECTION_LOST; one made afterwards answers
 *   NKM_ERR_BAD_RECORD (after NKM_Close) or NKM_ERR_NOT_OPEN (after NKM_Init).
 *   Of two NKM_Open at once at most one opens the record.
 * - The caller writes and reads ServerAddress, ServerPort and CrateSerial only
 *   while no NKM_Init or NKM_Open runs on the record.
 * - NKM_ResultName, NKM_ResultMessage and NKM_Version may run at any time. */

/* ---- Functions, in the order of use -------------------------------------- */

/* Needs a record, whatever it holds: its old contents are not read. A record
 * that still holds an open connection at this address has it closed first.
 * Fills in the whole record: the server's address and port, an all-zero
 * CrateSerial and fresh private bytes, and reads NKM_SERVER_ADDRESS,
 * NKM_SERVER_PORT and NKM_TIMEOUT_MS for the record's connection; a variable
 * that does not parse or is out of range leaves its default and makes NKM_Open
 * fail with NKM_ERR_BAD_SETTING. Returns NKM_OK, or NKM_ERR_BAD_RECORD for a
 * null record. */
NKM_API int32_t NKM_Init(TCrateChannel* Channel);

/* Needs a record from NKM_Init that is not open, with an all-zero CrateSerial
 * for a connection to the server or a crate's serial for a connection to that
 * crate (NKM_GetCrateModules needs one). Fills in only the private bytes.
 * Returns NKM_OK, or NKM_ERR_BAD_RECORD, NKM_ERR_ALREADY_OPEN,
 * NKM_ERR_BAD_SETTING, NKM_ERR_UNKNOWN_CRATE (no crate with that serial),
 * NKM_ERR_NO_RESOURCES (no socket, or 1024 records open) and the connection
 * errors. A failed open opens nothing. */
NKM_API int32_t NKM_Open(TCrateChannel* Channel);

/* Needs an open record, of either kind, and a table of NKM_MAX_CRATES serials.
 * Fills in the serials of the server's crates in the first entries of the
 * table, without gaps, each zero-filled after its last character; entries past
 * the last crate are left alone, and at most NKM_MAX_CRATES are written.
 * Returns the number of crates written (0 and up), or NKM_ERR_BAD_RECORD,
 * NKM_ERR_NOT_OPEN, NKM_ERR_BAD_ARGUMENT (null table) and the connection
 * errors; on failure the table is left alone. */
NKM_API int32_t NKM_GetCrates(TCrateChannel* Channel,
                              char Serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH]);

/* Needs a record open to a crate and a table of NKM_SLOT_COUNT codes. Fills in
 * the module-type code of every slot, entry i for slot i + 1 (NKM_CODE_NKM7
 * marks an NKM7, NKM_CODE_EMPTY an empty slot). Returns NKM_OK, or
 * NKM_ERR_BAD_RECORD, NKM_ERR_NOT_OPEN, NKM_ERR_BAD_ARGUMENT (null table),
 * NKM_ERR_NOT_CRATE (the record is open to the server) and the connection
 * errors; on failure the table is left alone. */
NKM_API int32_t NKM_GetCrateModules(TCrateChannel* Channel, uint16_t Codes[NKM_SLOT_COUNT]);

/* Needs an open record. Ends its connection, whatever state the server is in,
 * and releases what the library holds for it; the record then answers
 * NKM_ERR_BAD_RECORD until NKM_Init. Returns NKM_OK, or NKM_ERR_NOT_OPEN for a
 * record from NKM_Init that is not open, or NKM_ERR_BAD_RECORD. */
NKM_API int32_t NKM_Close(TCrateChannel* Channel);

#ifdef __cplusplus
}
#endif

#undef NKM_STATIC_ASSERT
#undef NKM_API

#endif /* NKMAPI_H */
