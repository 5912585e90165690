/*
 * nkmcapture: recording of NKM7 streams, the one implementation behind nkm,
 * the Python package and any C program.
 *
 * A session records one stream: it configures and starts the module's stream,
 * receives it a packet at a time, checks every packet, scans it for the
 * trigger, hands the words to the writer of the capture file (raw, csv, vcd,
 * sr; numbered files of a split capture or one file an event), and keeps the
 * summary. Or a program with a receive loop of its own feeds it the words,
 * and the session checks nothing but writes and triggers the same.
 *
 * Order of use: NKMC_New; the settings (NKMC_SetModule or NKMC_SetRate,
 * NKMC_SetOutput, ...); then either NKMC_Run (on the caller's thread) or
 * NKMC_Start and NKMC_Wait (on the session's own thread), or NKMC_Begin,
 * NKMC_Feed and NKMC_End (words the caller received); NKMC_GetSummary and
 * NKMC_SummaryJson; NKMC_Free. A session records once.
 */
#ifndef NKMCAPTURE_H
#define NKMCAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include "nkm7api.h"

#if defined(NKM_BUILDING_LIBRARY)
#define NKMC_API __attribute__((visibility("default")))
#else
#define NKMC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes --------------------------------------------------------
 * Zero and up is success, negative is an error. Whoever adds a code adds its
 * name and message too. */
enum {
  NKMC_OK = 0,
  NKMC_DONE = 1,               /* NKMC_Feed: the session has what it came for; feed no more */
  NKMC_RUNNING = 2,            /* NKMC_Wait: the session still records */
  NKMC_ERR_BAD_SESSION = -1,   /* null session */
  NKMC_ERR_BAD_ARGUMENT = -2,  /* null pointer, or a value out of range */
  NKMC_ERR_USAGE = -3,         /* settings that cannot work, alone or together: the
                                  session's error text says which */
  NKMC_ERR_BAD_TRIGGER = -4,   /* the trigger condition does not parse: the error text names the
                                  part */
  NKMC_ERR_BAD_FORMAT = -5,    /* no format has that name */
  NKMC_ERR_STATE = -6,         /* a call out of order: a setting after the start, a second run,
                                  a feed to a session with a module, a summary before the end */
  NKMC_ERR_OPEN = -7,          /* an output file cannot be made or opened */
  NKMC_ERR_WRITE = -8,         /* writing, flushing or closing an output failed */
  NKMC_ERR_OUTPUT_CLOSED = -9, /* the reader of the output pipe went away */
  NKMC_ERR_MODULE = -10,       /* the module library failed: NKMC_ModuleResult gives its code */
  NKMC_ERR_NO_MEMORY = -11,
  NKMC_ERR_NOT_REPAIRABLE = -12, /* NKMC_RepairSr: no zip this library wrote, or no whole entry */
  NKMC_ERR_NOT_IN_STEP = -13     /* modules recorded in step: one never saw the start mark of the
                                    mark source, so no word of it is known to be word 0 */
};

/* The code's constant name ("NKMC_ERR_USAGE") and a one-line message. Any code,
 * known or not; never fail; the strings are static. */
NKMC_API const char* NKMC_ResultName(int32_t Result);
NKMC_API const char* NKMC_ResultMessage(int32_t Result);

/* The library's version, "major.minor.patch" (the major number is the one in
 * the file name, libnkmcapture.so.1). Never fails; the string is static. */
NKMC_API const char* NKMC_Version(void);

/* ---- Formats and triggers, without a session ----------------------------- */

/* The formats, in their table's order: NKMC_FormatName(0) is "raw", then
 * "csv", "vcd", "sr". A name is also the file name's extension that picks the
 * format. NKMC_FormatName answers null for an index out of range. */
NKMC_API int32_t NKMC_FormatCount(void);
NKMC_API const char* NKMC_FormatName(int32_t Index);

/* Whether Condition is a trigger condition: "in3=r,in5=1", each part a line's
 * level (inN=0, inN=1) or edge (r rising, f falling, e either), N 0 to 31, or
 * a mark flag (start_mark, second_mark), all of them on one word, and at
 * most one width part (inN=h<W, l<W, p<W: a pulse shorter than W words
 * ended, at its ending edge; inN=h>W, l>W, p>W: one got longer than W, at
 * its W+1th word; inN=idle>W: no edge for more than W words), the others
 * holding on its trigger word, no pulse measured across lost words; in a
 * session of modules in step each part may name its module's slot first
 * (s4.in3=r, s4.second_mark), all parts the same one, and parts with none
 * look at the first module. Returns
 * NKMC_OK, or NKMC_ERR_BAD_TRIGGER with the reason, which names the part, in
 * Message (Size bytes, always terminated when Size > 0; may be null when Size
 * is 0), or NKMC_ERR_BAD_ARGUMENT for a null condition. */
NKMC_API int32_t NKMC_CheckTrigger(const char* Condition, char* Message, size_t Size);

/* Gives an sr file whose zip directory is missing or cut short (a capture
 * killed while writing to a pipe) a directory of every whole entry: in the
 * file itself when Output is null or empty, else in the new file Output.
 * Returns NKMC_OK with what was kept in Message, or NKMC_ERR_OPEN,
 * NKMC_ERR_WRITE, NKMC_ERR_NOT_REPAIRABLE with the reason there. */
NKMC_API int32_t NKMC_RepairSr(const char* Path, const char* Output, char* Message, size_t Size);

/* ---- Sessions ------------------------------------------------------------ */

typedef struct NKMC_Session NKMC_Session;

/* Makes a session with no settings: it records nothing until told what to.
 * Returns NKMC_OK and the session in *Session, or NKMC_ERR_BAD_ARGUMENT,
 * NKMC_ERR_NO_MEMORY. */
NKMC_API int32_t NKMC_New(NKMC_Session** Session);

/* Stops a session that still records, waits for its files to be finished,
 * and releases it. A null session is no error. */
NKMC_API void NKMC_Free(NKMC_Session* Session);

/* ---- Settings: each before the session starts, else NKMC_ERR_STATE ------- */

/* The module to record: a record that NKM7_Open opened. At the start the
 * session configures it (NKM7_Config with the record's StreamRate, or the rate
 * NKMC_SetRate gives, and its mark modes), starts its stream and at the end
 * stops it; the record stays the caller's, who does not touch it until the
 * session ended. CrateSerial (may be null) and Slot (1 to 16, 0 unknown) are
 * written into the files. */
NKMC_API int32_t NKMC_SetModule(NKMC_Session* Session, TModuleRecord* Module,
                                const char* CrateSerial, int32_t Slot);

/* ---- Modules in step ------------------------------------------------------
 * A session given more than one module records them as one instrument: all
 * of one crate, at one rate, their words aligned. The mark source (the first
 * module, or the one NKMC_SetMarkSource names) is configured with start and
 * second marks of source NKM7_MARK_INTERNAL_OUTPUT, the others with
 * NKM7_MARK_EXTERNAL (the records' modes are set so); every module's second
 * marks are switched on, the streams started, then the mark source makes the
 * start mark, and each stream is cut at its start-marked word, which is word
 * 0 of the capture in every module. From then on each second mark must fall
 * on the same word in every module: a module whose mark is elsewhere, or
 * missing, is out of step there, a fault as a failed data check is (it ends
 * the session unless NKMC_ON_ERROR_CONTINUE), named with its slot, the word
 * and how many words off. The files hold every module (channels named by
 * slot: s4.in3); a trigger condition names the module it looks at
 * (s4.in3=r), and each window is cut from every module at the same words.
 * The second marks are switched off at the end. Recording words fed takes
 * one module only. */

/* Adds a module to record in step with those set before, as NKMC_SetModule
 * sets the first (which NKMC_SetModule then replaces, with the ones added).
 * At most 16; each slot once. NKMC_ERR_BAD_ARGUMENT for a null module or a
 * slot out of 1 to 16 or given twice. */
NKMC_API int32_t NKMC_AddModule(NKMC_Session* Session, TModuleRecord* Module,
                                const char* CrateSerial, int32_t Slot);

/* The slot of the module that drives the marks; 0, the default, is the first
 * module set. A slot that is none of the session's modules is a usage error
 * at the start. */
NKMC_API int32_t NKMC_SetMarkSource(NKMC_Session* Session, int32_t Slot);

/* How one module of the session did, Index 0 the first set. Out of step is
 * counted once for each second mark that module missed or had elsewhere. */
typedef struct NKMC_ModuleSummary {
  uint32_t Size; /* the caller sets it to sizeof(NKMC_ModuleSummary) */
  int32_t Slot;
  int32_t MarkSource; /* 1 for the module that drove the marks */
  int32_t Reserved;
  uint64_t Words; /* recorded, from its start-marked word */
  uint64_t ShortPackets;
  uint64_t CheckFailures;
  uint64_t WordsLost;
  uint64_t ClientBehind;
  uint64_t SecondMarks;          /* second marks in its words */
  uint64_t OutOfStep;            /* second marks not on the mark source's word */
  uint64_t FirstOutOfStepWord;   /* the mark source's word of the first, UINT64_MAX for none */
  int64_t FirstOutOfStepOffset;  /* how many words later its own mark was (negative: earlier);
                                    INT64_MAX when it had none near */
} NKMC_ModuleSummary;

/* The number of modules set (0, 1, or more to record in step). */
NKMC_API int32_t NKMC_ModuleCount(NKMC_Session* Session);

/* Fills in *Summary (up to Summary->Size bytes) for module Index, when the
 * session ended or while it records. NKMC_ERR_BAD_ARGUMENT for a null summary,
 * a Size too small for Slot, or an Index out of range. */
NKMC_API int32_t NKMC_GetModuleSummary(NKMC_Session* Session, int32_t Index,
                                       NKMC_ModuleSummary* Summary);

/* Words recorded, as the files get them: Count words of each of Modules
 * modules, module m's at Data + m * Stride (and its marks at Marks + m *
 * Stride), all from word FirstWord of the capture. Valid during the call. */
typedef struct NKMC_Words {
  uint64_t FirstWord;
  uint64_t Count;
  uint64_t Stride;
  int32_t Modules;
  int32_t Reserved;
  const uint32_t* Data;
  const uint32_t* Marks;
} NKMC_Words;

/* Fn is called on the session's thread with the words of every packet that
 * is recorded, in order, with or without a capture file; a nonzero return
 * ends the session as NKMC_Stop does. A null Fn calls nothing. */
typedef int32_t (*NKMC_WordsFn)(void* User, const NKMC_Words* Words);
NKMC_API int32_t NKMC_SetWordSink(NKMC_Session* Session, NKMC_WordsFn Fn, void* User);

/* Words per second. With a module, the rate asked of it (0, the default, keeps
 * the record's StreamRate): the module runs at its nearest rate, which a
 * notice names. Without one, the rate of the words fed, which the files
 * record; needed. */
NKMC_API int32_t NKMC_SetRate(NKMC_Session* Session, double WordsPerSecond);

/* The capture file: Path "-" is standard output, null or "" no file (the
 * words are received, checked and counted only). Format one of the names of
 * NKMC_FormatName, or null to take it from Path's extension, raw when none
 * fits. NKMC_ERR_BAD_FORMAT for a name that is no format's. */
NKMC_API int32_t NKMC_SetOutput(NKMC_Session* Session, const char* Path, const char* Format);

/* How long the session records: Words words, or Seconds of the module's
 * rate in words (0 seconds: until stopped), or with Continuous until stopped.
 * With none of them: every word until stopped, or, triggered, until the events
 * are in. */
NKMC_API int32_t NKMC_SetWords(NKMC_Session* Session, uint64_t Words);
NKMC_API int32_t NKMC_SetSeconds(NKMC_Session* Session, double Seconds);
NKMC_API int32_t NKMC_SetContinuous(NKMC_Session* Session, int32_t On);

/* The words a receive asks for (0: 50 ms of the rate, at most 2^20) and how
 * long a packet may take before it is short (0: a second and twice the
 * packet's time). */
NKMC_API int32_t NKMC_SetPacket(NKMC_Session* Session, int32_t Words, int32_t TimeoutMs);

/* What a data-check failure or a short packet does: stop the session there
 * (NKMC_ON_ERROR_STOP, the default) or count it and go on. */
#define NKMC_ON_ERROR_STOP 0
#define NKMC_ON_ERROR_CONTINUE 1
NKMC_API int32_t NKMC_SetOnError(NKMC_Session* Session, int32_t OnError);

/* Numbered files NAME-0001.EXT, ... of Words words each, or of Seconds of the
 * rate (one of the two, the other 0), keeping the newest Keep (0 keeps all).
 * Needs a file name, not standard output or a device, and no trigger. */
NKMC_API int32_t NKMC_SetSplit(NKMC_Session* Session, uint64_t Words, double Seconds,
                               uint64_t Keep);

/* The trigger (NKMC_CheckTrigger's grammar): each window is Pre words before
 * a trigger word, the word itself and Post after it; Repeat windows (0: until
 * stopped); TimeoutSeconds (0: none) with no trigger word ends the session
 * (NKMC_END_TRIGGER_TIMEOUT). vcd and sr: a file an event (NAME-0001.sr, ...,
 * NAME itself with Repeat 1); raw and csv: one file of the windows and beside
 * it NAME.events, a line a window. NKMC_ERR_BAD_TRIGGER for a condition that
 * does not parse. */
NKMC_API int32_t NKMC_SetTrigger(NKMC_Session* Session, const char* Condition, uint64_t Pre,
                                 uint64_t Post, uint64_t Repeat, double TimeoutSeconds);

/* With On, a GTKWave save file NAME.gtkw beside a vcd capture. */
NKMC_API int32_t NKMC_SetGtkw(NKMC_Session* Session, int32_t On);

/* What a person watching is told. */
typedef struct NKMC_Progress {
  uint64_t Words;      /* recorded so far */
  uint64_t WordsAsked; /* UINT64_MAX when the session has no length */
  uint64_t Events;     /* trigger words so far */
  double Seconds;      /* since the stream started */
  double Rate;         /* words a second so far */
  int32_t FaultsSeen;  /* a check failure or a short packet came */
  int32_t Finishing;   /* the stream stopped; the files are being finished */
  char File[256];      /* the newest file of a split capture, or "" */
} NKMC_Progress;

/* Fn is called on the session's thread between packets, at most every
 * IntervalMs (0 for every packet), and once with Finishing set before the
 * files are finished; it must not call the session but for NKMC_Stop. A null
 * Fn calls nothing. */
typedef void (*NKMC_ProgressFn)(void* User, const NKMC_Progress* Progress);
NKMC_API int32_t NKMC_SetProgress(NKMC_Session* Session, NKMC_ProgressFn Fn, void* User,
                                  int32_t IntervalMs);

/* Fn is called on the session's thread with a line for the person who
 * started it (the rate the module runs at when it differs from the one asked,
 * earlier numbered files of the same name that the capture will not remove),
 * one line, no prefix. A null Fn tells nothing. */
typedef void (*NKMC_NoticeFn)(void* User, const char* Text);
NKMC_API int32_t NKMC_SetNotice(NKMC_Session* Session, NKMC_NoticeFn Fn, void* User);

/* One triggered window, valid during the call. */
typedef struct NKMC_Event {
  uint64_t Number;       /* 1 for the first, then 2, ... */
  uint64_t TriggerWord;  /* in the stream, 0 its first word */
  uint64_t FirstWord;    /* the window's first word in the stream */
  uint64_t Words;        /* the window's length */
  uint64_t TriggerIndex; /* the trigger word in the window */
  const uint32_t* Data;
  const uint32_t* Marks;
  int32_t PreShort;  /* the stream had fewer words than Pre before the trigger word */
  int32_t PostShort; /* the stream ended before Post words after it */
  const char* File;  /* the file it went to, "" without one */
  uint64_t FileWord; /* its first word in that file */
  /* Modules in step: Data and Marks hold Modules modules' windows, module m's
   * at Data + m * Stride; with one module, 1 and Words. */
  int32_t Modules;
  int32_t Reserved;
  uint64_t Stride;
} NKMC_Event;

/* Fn is called on the session's thread with each window once it is whole, or
 * cut short by the stream's end; a nonzero return ends the session as
 * NKMC_Stop does. With or without a capture file. */
typedef int32_t (*NKMC_EventFn)(void* User, const NKMC_Event* Event);
NKMC_API int32_t NKMC_SetEventSink(NKMC_Session* Session, NKMC_EventFn Fn, void* User);

/* ---- Recording a module -------------------------------------------------- */

/* Record on the caller's thread until the session's end: its length, the
 * trigger's events or time-out, a fault with NKMC_ON_ERROR_STOP, NKMC_Stop,
 * or an error. The files are finished on every end. Returns NKMC_OK when the
 * session ended without an error (what ended it is the summary's End), or an
 * error: the settings' (NKMC_ERR_USAGE, NKMC_ERR_OPEN, NKMC_ERR_STATE without
 * a module), NKMC_ERR_MODULE, NKMC_ERR_WRITE, NKMC_ERR_OUTPUT_CLOSED; the
 * summary holds what came before it. */
NKMC_API int32_t NKMC_Run(NKMC_Session* Session);

/* As NKMC_Run on a thread of the session's own; returns once the files are
 * open and the stream started (with the same errors), NKMC_OK then. */
NKMC_API int32_t NKMC_Start(NKMC_Session* Session);

/* Waits at most TimeoutMs (negative: until the end) for a started session to
 * end. Returns NKMC_RUNNING while it records, else what NKMC_Run would have. */
NKMC_API int32_t NKMC_Wait(NKMC_Session* Session, int32_t TimeoutMs);

/* Ends the recording at the next packet (within 100 ms), the files then
 * finished as at any end; Signal (0 for none) is the signal that asked, which
 * the summary names. Async-signal-safe, and callable from any thread. A stop
 * before the start is kept: the session then ends as soon as it starts, its
 * files made and finished, so that a signal between a handler's set-up and
 * the start is not lost. A session that ended is not stopped: NKMC_ERR_STATE.
 * NKMC_ERR_BAD_ARGUMENT for a negative signal. */
NKMC_API int32_t NKMC_Stop(NKMC_Session* Session, int32_t Signal);

/* For a signal handler about to end the process at once by Signal (a second
 * Ctrl-C while the files are finished, say). Returns 1 while a session of
 * this process is inside writes that must not be cut in two, a zip entry of
 * an sr file and the directory after it, without which the file opens no
 * more: the end of those writes then ends the process by Signal, and the
 * handler returns. Returns 0 when the handler may end the process now.
 * Async-signal-safe; needs no session. */
NKMC_API int32_t NKMC_EndAfterWrites(int32_t Signal);

/* ---- Recording words the caller received --------------------------------- */

/* Opens the files of a session with no module, whose rate NKMC_SetRate gave.
 * Errors as NKMC_Run's settings. */
NKMC_API int32_t NKMC_Begin(NKMC_Session* Session);

/* The stream's next Count words and their time-mark words, in order: written,
 * scanned for the trigger and counted as if received. Returns NKMC_OK,
 * NKMC_DONE once the session has its length or events (the words past them
 * are not recorded), or NKMC_ERR_WRITE, NKMC_ERR_OUTPUT_CLOSED (the session
 * then ended), NKMC_ERR_BAD_ARGUMENT, NKMC_ERR_STATE. */
NKMC_API int32_t NKMC_Feed(NKMC_Session* Session, const uint32_t* Data, const uint32_t* Marks,
                           size_t Count);

/* The next word fed follows a fault: LostWords words never came before it,
 * and with WordBad it failed its check itself. A check failure at that word
 * in the summary; no trigger edge across it. */
NKMC_API int32_t NKMC_FeedFault(NKMC_Session* Session, uint64_t LostWords, int32_t WordBad);

/* Finishes the files. Returns NKMC_OK or the error of the last write. */
NKMC_API int32_t NKMC_End(NKMC_Session* Session);

/* ---- What the session did ------------------------------------------------ */

#define NKMC_END_COMPLETE 0         /* every word asked for, or every event, came */
#define NKMC_END_STOPPED_AT_FAULT 1 /* NKMC_ON_ERROR_STOP and a check failure or short packet */
#define NKMC_END_STOPPED 2          /* NKMC_Stop, or an event sink that said so */
#define NKMC_END_ERROR 3            /* a module library or write error */
#define NKMC_END_OUTPUT_CLOSED 4    /* the reader of the output pipe went away */
#define NKMC_END_TRIGGER_TIMEOUT 5  /* no trigger word within the trigger's time-out */

typedef struct NKMC_Summary {
  uint32_t Size;  /* the caller sets it to sizeof(NKMC_Summary): fields past it are left alone */
  int32_t End;    /* NKMC_END_... */
  int32_t Signal; /* NKMC_Stop's signal, 0 for none */
  int32_t Continuous;  /* the session had no length */
  double Rate;         /* words per second the module ran at */
  uint64_t WordsAsked; /* UINT64_MAX without a length */
  uint64_t Words;      /* received (or fed), checked and recorded */
  uint64_t Packets;
  double Seconds;  /* from the stream's start to its last packet */
  double RateHeld; /* words a second from the first packet's end to the last's; negative when
                      fewer than two packets brought words */
  uint64_t ShortPackets;
  uint64_t CheckFailures;
  uint64_t WordsLost;    /* never delivered, at every place */
  uint64_t ClientBehind; /* places where this process fell behind: the module library's own
                            ring overflowed, the server lost nothing there */
  uint64_t Events;
  uint64_t FilesWritten;      /* numbered files made by a split capture */
  double FileCompleteSeconds; /* from the stream's stop to its file complete; negative without */
  int32_t Modules;            /* recorded in step, 1 for one module (0 for words fed) */
  int32_t Reserved;
  uint64_t OutOfStep; /* second marks at which some module was out of step */
} NKMC_Summary;

/* Fills in *Summary (up to Summary->Size bytes) after the session ended; while
 * it records, what came so far. NKMC_ERR_BAD_ARGUMENT for a null summary or a
 * Size too small for End. */
NKMC_API int32_t NKMC_GetSummary(NKMC_Session* Session, NKMC_Summary* Summary);

/* The places of one kind of fault, in order: the stream word at each and, for
 * check failures, the words lost before it (0 where the word came but failed
 * its check). At most Max; the first 1000 of each kind are kept. Returns how
 * many are kept. Words and Lost may be null. */
#define NKMC_PLACES_SHORT_PACKETS 0
#define NKMC_PLACES_CHECK_FAILURES 1
#define NKMC_PLACES_CLIENT_BEHIND 2
NKMC_API int32_t NKMC_GetPlaces(NKMC_Session* Session, int32_t Kind, uint64_t* Words,
                                uint64_t* Lost, int32_t Max);

/* Copies the progress as NKMC_SetProgress's function gets it: from any
 * thread, at any time. */
NKMC_API int32_t NKMC_GetProgress(NKMC_Session* Session, NKMC_Progress* Progress);

/* The summary as JSON (the keys of nkm stream --json) or as the text nkm
 * prints, and the text of the error that ended the session or that a setting
 * was refused with ("" for none). Each writes at most Size bytes into Buffer,
 * always terminated when Size > 0 (Buffer may be null when Size is 0), and
 * returns the length the whole text has, as snprintf does. */
NKMC_API int32_t NKMC_SummaryJson(NKMC_Session* Session, char* Buffer, size_t Size);
NKMC_API int32_t NKMC_SummaryText(NKMC_Session* Session, char* Buffer, size_t Size);
NKMC_API int32_t NKMC_ErrorText(NKMC_Session* Session, char* Buffer, size_t Size);

/* The module library's code of the call that ended the session with
 * NKMC_ERR_MODULE (NKM7_ERR_BAD_RATE for a rate the module does not have), 0
 * for none. */
NKMC_API int32_t NKMC_ModuleResult(NKMC_Session* Session);

/* ---- hdf5 ----------------------------------------------------------------
 * How an h5 capture stores its words: Name "none", "lzf" (h5py reads it;
 * about a third of the disk for slowly changing inputs) or "deflate" (with
 * shuffle: the smallest files, the slowest), null for the default, none.
 * NKMC_ERR_BAD_ARGUMENT for another name (the error text lists them); a
 * capture in another format with a compression set is refused at the
 * start. */
NKMC_API int32_t NKMC_SetCompression(NKMC_Session* Session, const char* Name);
/* ---- Line measurements ----------------------------------------------------
 * A session can measure the timing of each line of its module's words as it
 * records them (the first module's, of modules in step; or the words fed),
 * with or without a capture file. No edge or pulse spans a place where words
 * were lost or failed their check: each stretch between such places is
 * measured on its own and the figures joined. Widths are in words; seconds
 * follow from the rate. */

/* Measures the lines of LinesMask (bit k line k; 0xFFFFFFFF all 32); pulses,
 * high or low, shorter than GlitchWords words are counted as glitches (0:
 * none is); with Histogram, each pulse width is counted in its power-of-two
 * bin too. NKMC_ERR_BAD_ARGUMENT for a mask of no line. */
NKMC_API int32_t NKMC_SetMeasure(NKMC_Session* Session, uint32_t LinesMask, uint64_t GlitchWords,
                                 int32_t Histogram);

#define NKMC_HISTOGRAM_BINS 64 /* bin b counts widths of 2^b to 2^(b+1)-1 words */

typedef struct NKMC_LineMeasurement {
  uint32_t Size; /* the caller sets it to sizeof(NKMC_LineMeasurement) */
  int32_t Line;
  uint64_t Rising; /* edges; the first word, and the first after a break, make none */
  uint64_t Falling;
  double Frequency;   /* periods a second: the rate over PeriodMean; 0 without a period */
  uint64_t Periods;   /* whole periods, rising edge to rising edge */
  uint64_t PeriodMin; /* words; 0 without a period */
  uint64_t PeriodMax;
  double PeriodMean;
  double PeriodMinSeconds;
  double PeriodMeanSeconds;
  double PeriodMaxSeconds;
  double Duty;         /* high words over the words from the first rising edge to the last;
                          negative without a period */
  uint64_t HighPulses; /* whole pulses, both their edges seen */
  uint64_t HighMin;    /* words; 0 without a pulse */
  uint64_t HighMax;
  uint64_t LowPulses;
  uint64_t LowMin;
  uint64_t LowMax;
  uint64_t Glitches;       /* whole pulses shorter than GlitchWords */
  uint64_t WordsSinceEdge; /* at the end: words after the last edge; every word without one */
  int32_t Level;           /* of the last word */
  int32_t Reserved;
  uint64_t HighHistogram[NKMC_HISTOGRAM_BINS]; /* zeros without Histogram */
  uint64_t LowHistogram[NKMC_HISTOGRAM_BINS];
} NKMC_LineMeasurement;

/* Fills in *Measurement (up to Measurement->Size bytes) for Line once the
 * session ended. NKMC_ERR_STATE before the end or for a session that measured
 * nothing; NKMC_ERR_BAD_ARGUMENT for a null measurement, a Size too small for
 * Line, or a line not measured. */
NKMC_API int32_t NKMC_GetMeasurement(NKMC_Session* Session, int32_t Line,
                                     NKMC_LineMeasurement* Measurement);

/* Every line measured as JSON (the keys of nkm measure --json: words, rate,
 * glitch_words, and lines, one object a line), once the session ended; into
 * Buffer as NKMC_SummaryJson does, returning the whole text's length, or
 * NKMC_ERR_STATE as NKMC_GetMeasurement. */
NKMC_API int32_t NKMC_MeasurementJson(NKMC_Session* Session, char* Buffer, size_t Size);

/* ---- Threads --------------------------------------------------------------
 * A session is used from one thread at a time, but for NKMC_Stop (any thread,
 * a signal handler), NKMC_GetProgress and NKMC_Wait (any thread). Sessions do
 * not share anything: several record at once. The callbacks run on the
 * thread that records. */

#ifdef __cplusplus
}
#endif

#undef NKMC_API

#endif /* NKMCAPTURE_H */
