/*
 * record: a small C program over the capture library, nkmcapture.h. It opens
 * the NKM7 in SLOT of crate CRATE, streams it at 100000 words/s and records
 * the first word that meets CONDITION (nkmcapture.h's trigger grammar), with
 * 1000 words before and after it, into the sigrok session FILE, which
 * sigrok-cli and PulseView open. It prints where the trigger word is and the
 * library's summary, and exits 0 when the window is in the file, 1 when a
 * call failed (the library's message on stderr), no trigger word came within
 * 10 s or Ctrl-C stopped it (the library finishes its file on every end), 2
 * for an argument it cannot use.
 *
 *   record [CRATE [SLOT [FILE [CONDITION]]]]    default NKM-0001 3 record.sr in12=r
 *
 * The server is found as the libraries find it: NKM_SERVER_ADDRESS and
 * NKM_SERVER_PORT, else 127.0.0.1:7707. Build it with pkg-config:
 *
 *   cc -std=c11 -o record record.c $(pkg-config --cflags --libs nkmcapture nkm7api nkmapi)
 */
#define _POSIX_C_SOURCE 200809L /* sigaction */

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nkmapi.h"
#include "nkmcapture.h"

#define RATE 100000.0
#define WORDS_BEFORE 1000
#define WORDS_AFTER 1000
#define TRIGGER_TIMEOUT_SECONDS 10.0

static int Failed(const char* step, int32_t result) {
  if (result >= 0) return 0;
  fprintf(stderr, "%s: %s (%d): %s\n", step, NKMC_ResultName(result), (int)result,
          NKMC_ResultMessage(result));
  return 1;
}

static int ModuleFailed(const char* step, int32_t result) {
  if (result >= 0) return 0;
  fprintf(stderr, "%s: %s (%d): %s\n", step, NKM7_ResultName(result), (int)result,
          NKM7_ResultMessage(result));
  return 1;
}

/* The session a signal stops: NKMC_Stop is async-signal-safe, and the files
 * are finished as at any end. */
static NKMC_Session* volatile recording;

static void StopRecording(int signal) {
  NKMC_Stop(recording, signal);
}

static int CatchStopSignals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = StopRecording;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGINT, &action, NULL) != 0 || sigaction(SIGTERM, &action, NULL) != 0;
}

/* The library's lines for whoever started the capture: the rate the module
 * runs at when it is not the one asked for, say. */
static void PrintNotice(void* user, const char* text) {
  (void)user;
  fprintf(stderr, "record: %s\n", text);
}

static int32_t PrintEvent(void* user, const NKMC_Event* event) {
  (void)user;
  printf("trigger word %llu of the stream is word %llu of %s (%llu words)\n",
         (unsigned long long)event->TriggerWord, (unsigned long long)event->TriggerIndex,
         event->File, (unsigned long long)event->Words);
  return 0;
}

/* Says why a setting was refused or the session failed, in the library's
 * words. */
static void PrintSessionError(NKMC_Session* session, int32_t result) {
  char text[512];
  NKMC_ErrorText(session, text, sizeof text);
  fprintf(stderr, "record: %s: %s\n", NKMC_ResultName(result),
          text[0] != '\0' ? text : NKMC_ResultMessage(result));
  if (result == NKMC_ERR_MODULE) ModuleFailed("the module library", NKMC_ModuleResult(session));
}

/* The settings of a triggered sr capture of the module's stream. */
static int32_t Configure(NKMC_Session* session, TModuleRecord* module, const char* crate,
                         int32_t slot, const char* file, const char* condition) {
  int32_t result = NKMC_SetModule(session, module, crate, slot);
  if (result >= 0) result = NKMC_SetRate(session, RATE);
  if (result >= 0) result = NKMC_SetOutput(session, file, "sr");
  if (result >= 0) {
    result =
        NKMC_SetTrigger(session, condition, WORDS_BEFORE, WORDS_AFTER, 1, TRIGGER_TIMEOUT_SECONDS);
  }
  if (result >= 0) result = NKMC_SetNotice(session, PrintNotice, NULL);
  if (result >= 0) result = NKMC_SetEventSink(session, PrintEvent, NULL);
  return result;
}

/* Prints the summary of a session that ran; 0 when it has its window. */
static int Report(NKMC_Session* session) {
  NKMC_Summary summary;
  char text[2048];

  memset(&summary, 0, sizeof summary);
  summary.Size = sizeof summary;
  if (Failed("NKMC_GetSummary", NKMC_GetSummary(session, &summary))) return 1;
  NKMC_SummaryText(session, text, sizeof text);
  printf("%s%s", text, text[0] != '\0' && text[strlen(text) - 1] == '\n' ? "" : "\n");
  if (summary.End != NKMC_END_COMPLETE) {
    fprintf(stderr, "record: the capture ended before its window was whole (end %d%s)\n",
            (int)summary.End, summary.Signal != 0 ? ", stopped by a signal" : "");
    return 1;
  }
  return 0;
}

static int Record(TModuleRecord* module, const char* crate, int32_t slot, const char* file,
                  const char* condition) {
  NKMC_Session* session = NULL;
  int32_t result;
  int failed;

  if (Failed("NKMC_New", NKMC_New(&session))) return 1;
  result = Configure(session, module, crate, slot, file, condition);
  if (result >= 0) {
    recording = session;
    if (CatchStopSignals()) {
      perror("record: sigaction");
      recording = NULL;
      NKMC_Free(session);
      return 1;
    }
    result = NKMC_Run(session);
    /* A signal from here on finds no session to stop. */
    recording = NULL;
  }
  if (result < 0) {
    PrintSessionError(session, result);
    failed = 1;
  } else {
    failed = Report(session);
  }
  NKMC_Free(session);
  return failed;
}

/* A slot from 1 to 16, or 0 for anything else. */
static int32_t SlotArgument(const char* text) {
  char* end = NULL;
  const long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= 1 && value <= NKM_SLOT_COUNT ? (int32_t)value : 0;
}

int main(int argc, char** argv) {
  const char* crate = argc > 1 ? argv[1] : "NKM-0001";
  const int32_t slot = argc > 2 ? SlotArgument(argv[2]) : 3;
  const char* file = argc > 3 ? argv[3] : "record.sr";
  const char* condition = argc > 4 ? argv[4] : "in12=r";
  char reason[256];
  TCrateChannel channel;
  TModuleRecord module;
  int32_t opened;
  int failed;

  /* The report goes to standard output, so the archive cannot. */
  if (argc > 5 || slot == 0 || strlen(crate) > NKM_SERIAL_LENGTH || file[0] == '\0' ||
      strcmp(file, "-") == 0) {
    fprintf(stderr,
            "usage: %s [CRATE [SLOT [FILE [CONDITION]]]]\n"
            "  CRATE up to %d characters, SLOT 1 to %d, FILE the .sr file to write (not -)\n",
            argv[0], NKM_SERIAL_LENGTH, NKM_SLOT_COUNT);
    return 2;
  }
  if (NKMC_CheckTrigger(condition, reason, sizeof reason) != NKMC_OK) {
    fprintf(stderr, "%s: trigger %s: %s\n", argv[0], condition, reason);
    return 2;
  }

  /* NKM_Init gives the server's address and port as the environment names
     them; the module library opens its own connection there. */
  if (NKM_Init(&channel) != NKM_OK) {
    fprintf(stderr, "NKM_Init: no record to fill in\n");
    return 1;
  }
  if (ModuleFailed("NKM7_Init", NKM7_Init(&module))) return 1;
  opened = NKM7_Open(&module, channel.ServerAddress, channel.ServerPort, crate, slot);
  if (ModuleFailed("NKM7_Open", opened)) {
    /* A module another client holds is open all the same. */
    if (opened == NKM7_ERR_MODULE_BUSY) NKM7_Close(&module);
    return 1;
  }
  failed = Record(&module, crate, slot, file, condition);
  failed |= ModuleFailed("NKM7_Close", NKM7_Close(&module));

  /* The report is what the program is run for: one lost on the way (a full
     disk, say) is a failure, not a success. */
  const int write_failed = ferror(stdout);
  if (fclose(stdout) != 0 || write_failed) {
    fprintf(stderr, "cannot write the report to stdout\n");
    failed = 1;
  }
  return failed;
}
