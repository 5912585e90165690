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
 * Order of use: NKM7_Init, NKM7_Open, NKM7_Config; then the marks, port reads
 * and streams (NKM7_StartStreamRead, NKM7_Recv and NKM7_ProcessData a packet
 * at a time, NKM7_LostWords and NKM7_LostWordsInRing after a failed check,
 * NKM7_StopStreamRead);
 * NKM7_Close.
 */
#ifndef NKM7API_H
#define NKM7API_H

#include <stddef.h>
#include <stdint.h>

/* Helpers of this header alone: undefined again at its end, so that none of
 * them reaches the code that includes it. */
#if defined(NKM_BUILDING_LIBRARY)
#define NKM7_API __attribute__((visibility("default")))
#else
#define NKM7_API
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
  NKM7_ERR_BAD_RECORD = -1,      /* record null, not initialised, closed, or not this library's */
  NKM7_ERR_BAD_ARGUMENT = -2,    /* null table, serial or out-value, or a value out of range */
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
  NKM7_ERR_UNRESOLVED = -15,   /* the server's host name does not resolve, or not within the
                                  time-out */
  NKM7_ERR_INHERITED = -16,    /* the record was opened by the parent of this forked process: it
                                  stays the parent's, and only NKM7_Init or NKM7_Close may touch it */
  NKM7_ERR_BAD_SLOT = -20,     /* slot not in 1 to 16 */
  NKM7_ERR_NO_MODULE = -21,    /* the slot holds no NKM7 */
  NKM7_ERR_BAD_RATE = -22,     /* StreamRate not a number or outside the module's rates */
  NKM7_ERR_BAD_MODE = -23,     /* SecondMarkMode or StartMarkMode not 0, 1 or 2 */
  NKM7_ERR_NO_STREAM = -24,    /* receive while no stream runs */
  NKM7_ERR_MODULE_FAULT = -25, /* the module reported a hardware fault */
  NKM7_ERR_SETTINGS_IN_USE =
      -26, /* another client streams the module at other settings, or changed them since this
              record's NKM7_Config: configure again once its stream stops */
  NKM7_ERR_DATA_CHECK = -4046 /* the data check failed: a word was lost, corrupted or dropped */
};

/* The code's constant name ("NKM7_ERR_DATA_CHECK") and a one-line message for
 * the operator. Need no record; any code, known or not: unknown codes get
 * "NKM7_UNKNOWN" and a message saying so. Never fail; the strings are static. */
NKM7_API const char* NKM7_ResultName(int32_t Result);
NKM7_API const char* NKM7_ResultMessage(int32_t Result);

/* The library's version, "major.minor.patch" (the major number is the one in
 * the file name, libnkm7api.so.1). Needs no record, never fails; the string is
 * static. */
NKM7_API const char* NKM7_Version(void);

/* ---- Rules every function of a record keeps -----------------------------
 * The record comes first, by address, and the result is an int32_t.
 *
 * Records: a null record gets NKM7_ERR_BAD_RECORD from every function,
 * NKM7_Init included, and nothing is written; so does a record that NKM7_Init
 * never filled, one closed since its open (NKM7_Init it again to reuse it), a
 * copy of an open record, or one whose private bytes were written. The record
 * is checked before the other arguments; a null table, serial or out-value
 * after it gets NKM7_ERR_BAD_ARGUMENT. The requests below need an open module
 * and answer NKM7_ERR_NOT_OPEN for a record from NKM7_Init that is not open.
 *
 * Time-out: a dead or silent server gives a connection error within the
 * library's time-out, 3 seconds a request, or the milliseconds (1 to 600000)
 * the environment variable NKM_TIMEOUT_MS gives (tests). The environment is
 * read by NKM7_Init only, never by a request. NKM7_Recv waits as long as its
 * own time-out says.
 *
 * The connection errors, which every call that talks to the server can end
 * with: NKM7_ERR_TIMEOUT (the server did not answer in time; the connection
 * may go on), NKM7_ERR_CONNECTION_LOST and NKM7_ERR_PROTOCOL (the connection
 * is gone: every later request on the record answers one of them until
 * NKM7_Close), and, for NKM7_Open, NKM7_ERR_CONNECT. A request can also end
 * with any other negative code the server answers it with
 * (NKM7_ERR_MODULE_FAULT when the module reports a hardware fault,
 * NKM7_ERR_SERVER when it names no better one), and any call with
 * NKM7_ERR_NO_RESOURCES when memory runs out.
 *
 * ---- Threads -------------------------------------------------------------
 * Every function may be called from any thread.
 * - Different records: calls run at the same time and do not wait for one
 *   another; each open module has a connection and a reader thread of its own.
 * - One record, from several threads at once: the requests (NKM7_Config,
 *   NKM7_MakeStartMark, NKM7_StartSecondMark, NKM7_StopSecondMark,
 *   NKM7_ReadPort, NKM7_StartStreamRead, NKM7_StopStreamRead) take turns on
 *   the module's connection, each waiting for the request before it to end and
 *   then at most the time-out for its own reply. NKM7_Recv, NKM7_ProcessData,
 *   NKM7_LostWords and NKM7_LostWordsInRing take turns with each other and
 *   run beside the requests: a port read or a mark does not wait for a
 *   receive.
 *   NKM7_StopStreamRead, NKM7_Close and NKM7_Init end a receive that waits on
 *   another thread; it returns the words that came before.
 * - NKM7_Close and NKM7_Init wait for the request running on the record to
 *   end, then close the module. A request begun before them may still run, or
 *   answer NKM7_ERR_CONNECTION_LOST or NKM7_ERR_NOT_OPEN; one made afterwards
 *   answers NKM7_ERR_BAD_RECORD (after NKM7_Close) or NKM7_ERR_NOT_OPEN (after
 *   NKM7_Init). Of two NKM7_Open at once at most one opens the record.
 * - The caller writes and reads StreamRate, SecondMarkMode and StartMarkMode
 *   only while no NKM7_Init or NKM7_Config runs on the record. TimeMarks it
 *   reads at any time, with one atomic 32-bit load, as the reader thread
 *   stores it.
 * - NKM7_ResultName, NKM7_ResultMessage and NKM7_Version may run at any time. */

/* ---- Functions, in the order of use -------------------------------------- */

/* Needs a record, whatever it holds: its old contents are not read. A record
 * that still holds an open module at this address has it closed first, as by
 * NKM7_Close. Fills in the whole record: StreamRate 1000 words/s, both mark
 * modes NKM7_MARK_INTERNAL, TimeMarks 0 and fresh private bytes, and reads
 * NKM_TIMEOUT_MS for the record's module; a value there, in
 * NKM_SERVER_ADDRESS or in NKM_SERVER_PORT that does not parse or is out of
 * range makes NKM7_Open fail with NKM7_ERR_BAD_SETTING. Returns NKM7_OK, or NKM7_ERR_BAD_RECORD for
 * a null record. */
NKM7_API int32_t NKM7_Init(TModuleRecord* Module);

/* Needs a record from NKM7_Init that is not open; the server's address (host
 * byte order, or 0.0.0.0 for the host name or IPv6 address NKM_SERVER_ADDRESS
 * gave NKM7_Init: nkmapi.h) and port, as NKM_Init filled them into a TCrateChannel; the
 * crate's serial (up to 16 characters, zero-filled when shorter); the slot, 1
 * to 16. Opens the module in that slot; fills in TimeMarks, 0 at the open and
 * kept current from then on, and the private bytes. Returns NKM7_OK, or
 * NKM7_ERR_MODULE_BUSY when another client holds the module (the module is
 * open all the same and must be closed), or NKM7_ERR_BAD_RECORD,
 * NKM7_ERR_ALREADY_OPEN, NKM7_ERR_BAD_SETTING, NKM7_ERR_UNRESOLVED,
 * NKM7_ERR_INHERITED (opened before this process forked), NKM7_ERR_BAD_SLOT,
 * NKM7_ERR_BAD_ARGUMENT (null serial), NKM7_ERR_UNKNOWN_CRATE,
 * NKM7_ERR_NO_MODULE (the slot holds no NKM7), NKM7_ERR_NO_RESOURCES (no
 * socket or thread, or 256 modules open) and the connection errors. A failed
 * open opens nothing. */
NKM7_API int32_t NKM7_Open(TModuleRecord* Module, uint32_t ServerAddress, uint16_t ServerPort,
                           const char* CrateSerial, int32_t Slot);

/* Needs an open module and StreamRate, SecondMarkMode and StartMarkMode set.
 * Sends them to the module, which uses them from then on (a running stream
 * keeps its rate until it is started again), and fills in StreamRate with the
 * rate the module then runs at: the nearest whole number of words per second.
 * Returns NKM7_OK, or NKM7_ERR_BAD_RECORD, NKM7_ERR_NOT_OPEN,
 * NKM7_ERR_BAD_RATE (StreamRate not a number or outside NKM7_MIN_STREAM_RATE
 * to NKM7_MAX_STREAM_RATE), NKM7_ERR_BAD_MODE, NKM7_ERR_SETTINGS_IN_USE
 * (another client holds the module and streams: only the settings the module
 * has then are taken) and the connection errors; on failure StreamRate is
 * left alone and the module's settings are unchanged. */
NKM7_API int32_t NKM7_Config(TModuleRecord* Module);

/* Needs an open module. Has it make one start mark, counted in the upper half
 * of TimeMarks, unless the module's start-mark source, as NKM7_Config last set
 * it, is NKM7_MARK_EXTERNAL: then marks come from its input only and this
 * makes none. With NKM7_MARK_INTERNAL_OUTPUT the mark also goes out on the
 * crate's mark line, where the modules whose source is NKM7_MARK_EXTERNAL take
 * it at the same instant. Fills in nothing. Returns NKM7_OK, or
 * NKM7_ERR_BAD_RECORD, NKM7_ERR_NOT_OPEN and the connection errors. */
NKM7_API int32_t NKM7_MakeStartMark(TModuleRecord* Module);

/* Need an open module. Switch its second marks on and off: while on, and
 * unless the module's second-mark source, as NKM7_Config last set it, is
 * NKM7_MARK_EXTERNAL, one mark a second is counted in the lower half of
 * TimeMarks; with NKM7_MARK_INTERNAL_OUTPUT each also goes out on the crate's
 * mark line. A module whose source is NKM7_MARK_EXTERNAL counts the marks of
 * its input, the line's among them, while its own second marks are on.
 * Switching on marks that are on, or off marks that are off, is no error.
 * Fill in nothing. Return NKM7_OK, or NKM7_ERR_BAD_RECORD, NKM7_ERR_NOT_OPEN
 * and the connection errors. */
NKM7_API int32_t NKM7_StartSecondMark(TModuleRecord* Module);
NKM7_API int32_t NKM7_StopSecondMark(TModuleRecord* Module);

/* Needs an open module and a word to fill in. Reads the 32-bit input port
 * once: Port 1 in bits 0..7 up to Port 4 in bits 24..31. Returns NKM7_OK, or
 * NKM7_ERR_BAD_RECORD, NKM7_ERR_NOT_OPEN, NKM7_ERR_BAD_ARGUMENT (null Value)
 * and the connection errors; on failure *Value is left alone. */
NKM7_API int32_t NKM7_ReadPort(TModuleRecord* Module, uint32_t* Value);

/* Needs an open module. Starts streamed acquisition at the rate NKM7_Config
 * last set, from a check counter of 0, with the library's stream buffer
 * emptied; a stream that runs already starts again. Fills in nothing. Returns
 * NKM7_OK, or NKM7_ERR_BAD_RECORD, NKM7_ERR_NOT_OPEN,
 * NKM7_ERR_SETTINGS_IN_USE (another client changed the module's settings
 * since this record's NKM7_Config, or since the open when it made none: the
 * stream would not run at the rate this record was told) and the connection
 * errors. A start that fails or times out changes nothing here: no stream
 * starts, even when the server's reply comes later. */
NKM7_API int32_t NKM7_StartStreamRead(TModuleRecord* Module);

/* Needs an open module with a stream running, tables of Count words each for
 * the data and the time-mark words (may be null when Count is 0) and a
 * time-out in milliseconds, 0 and up. Waits until Count words have arrived, or
 * TimeoutMs have passed, or the stream was stopped or the connection ended
 * meanwhile, then fills in the words from index 0 on: each data word into
 * Data, its time-mark word into Marks at the same index, never more than Count
 * entries. Returns the number of words written (0 to Count), or
 * NKM7_ERR_BAD_RECORD, NKM7_ERR_NOT_OPEN, NKM7_ERR_BAD_ARGUMENT (Count or
 * TimeoutMs negative, a null table), NKM7_ERR_NO_STREAM at once when no
 * stream runs, and NKM7_ERR_CONNECTION_LOST or NKM7_ERR_PROTOCOL (a malformed
 * frame from the server) when the connection ended and no word was left to
 * hand over. */
NKM7_API int32_t NKM7_Recv(TModuleRecord* Module, uint32_t* Data, uint32_t* Marks, int32_t Count,
                           int32_t TimeoutMs);

/* Needs an open module and the words of a packet as NKM7_Recv wrote them, with
 * their count in *Count. Checks them: each time-mark word's counter follows
 * the one before, across packets too, and its check byte matches the data
 * word; words lost on the way since the last check (NKM7_LostWords says where
 * and how many) fail it as well, at the word that came after the lost ones,
 * whatever their number (a loss after the packet fails the next check).
 * Fills in *Count with the number of words verified good from index 0 on.
 * Returns NKM7_OK (*Count unchanged), or NKM7_ERR_DATA_CHECK, and the next
 * packet is checked from the end of this one; or NKM7_ERR_BAD_RECORD,
 * NKM7_ERR_NOT_OPEN, NKM7_ERR_BAD_ARGUMENT (null Count, a negative count, a
 * null table), with *Count left alone. Sends no request. */
NKM7_API int32_t NKM7_ProcessData(TModuleRecord* Module, const uint32_t* Data,
                                  const uint32_t* Marks, int32_t* Count);

/* Needs an open module. Where the packet NKM7_ProcessData last checked lost
 * words: words the server never sent (a client that fell behind, a dropped
 * word) or the library had no room for (NKM7_LostWordsInRing tells them
 * apart). For each place in order, Index[i] is the packet index of the first
 * word that came after the lost ones and Words[i] how many were lost there,
 * exact whatever their number; words lost before the packet and not reported
 * with an earlier one count at index 0. Fills in at most MaxPlaces entries
 * (the tables may be null when MaxPlaces is 0). Returns the number of
 * places, which may be more than MaxPlaces, 0 when that check lost nothing
 * (it passed, or failed on a corrupted word alone); or NKM7_ERR_BAD_RECORD,
 * NKM7_ERR_NOT_OPEN, NKM7_ERR_BAD_ARGUMENT (MaxPlaces negative, a null
 * table). The *Count that check gave is at most the first place's index.
 * Sends no request. */
NKM7_API int32_t NKM7_LostWords(TModuleRecord* Module, int32_t* Index, uint64_t* Words,
                                int32_t MaxPlaces);

/* Needs an open module. Which of the words NKM7_LostWords gives were lost
 * in the library: for each of its places, in the same order, Words[i] is how
 * many of the words lost there the server sent and the library's stream
 * buffer had no room for, as the caller did not receive them in time (the
 * client fell behind), exact whatever their number; 0 where the server never
 * sent them. Fills in at most MaxPlaces entries (the table may be null when
 * MaxPlaces is 0). Returns the number of places, as NKM7_LostWords does; or
 * NKM7_ERR_BAD_RECORD, NKM7_ERR_NOT_OPEN, NKM7_ERR_BAD_ARGUMENT (MaxPlaces
 * negative, a null table). Sends no request. */
NKM7_API int32_t NKM7_LostWordsInRing(TModuleRecord* Module, uint64_t* Words, int32_t MaxPlaces);

/* Needs an open module. Stops streamed acquisition: from the call on no word
 * is handed over (NKM7_Recv answers NKM7_ERR_NO_STREAM), whatever becomes of
 * the request's reply, and a receive that waits on another thread returns
 * with the words it has. Stopping a stream that does not run is no error.
 * Fills in nothing. Returns NKM7_OK, or NKM7_ERR_BAD_RECORD,
 * NKM7_ERR_NOT_OPEN and the connection errors. */
NKM7_API int32_t NKM7_StopStreamRead(TModuleRecord* Module);

/* Needs an open module. Stops a running stream, closes the module and ends
 * the connection, whatever state the server is in (waiting for it at most the
 * time-out a step), and releases what the library holds for the record; the
 * reader thread stores no more TimeMarks, and the record answers
 * NKM7_ERR_BAD_RECORD until NKM7_Init. Returns NKM7_OK, or NKM7_ERR_NOT_OPEN
 * for a record from NKM7_Init that is not open, or NKM7_ERR_BAD_RECORD. */
NKM7_API int32_t NKM7_Close(TModuleRecord* Module);

#ifdef __cplusplus
}
#endif

#undef NKM_STATIC_ASSERT
#undef NKM7_API

#endif /* NKM7API_H */
