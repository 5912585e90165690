/*
 * crate_tour: a small C program over the two device libraries, nkmapi.h and
 * nkm7api.h, and nothing else. It lists every crate the crate server knows
 * with the module in each slot, then takes the first NKM7 through what a
 * program does with one: reads its input port, makes a start mark, runs
 * second marks until their counter moves, and streams PACKETS packets of
 * PACKET_WORDS words at RATE words/s, each through the data check. It exits 0
 * when all of it worked, 1 with the failed call's code on stderr otherwise,
 * 2 for an argument it cannot use.
 *
 *   crate_tour [RATE [PACKETS [PACKET_WORDS]]]     default 1000000 10 100000
 *
 * The server is found as the libraries find it: NKM_SERVER_ADDRESS and
 * NKM_SERVER_PORT, else 127.0.0.1:7707. Build it with pkg-config:
 *
 *   cc -std=c11 -o crate_tour crate_tour.c $(pkg-config --cflags --libs nkmapi nkm7api)
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nkm7api.h"
#include "nkmapi.h"

#define MAX_PACKET_WORDS 1000000
#define MARK_WAIT_MS 20000
#define RECV_TIMEOUT_MS 20000

static int Failed(const char* step, int32_t result, int module_library) {
  if (result >= 0) return 0;
  fprintf(stderr, "%s: %s (%d): %s\n", step,
          module_library ? NKM7_ResultName(result) : NKM_ResultName(result), (int)result,
          module_library ? NKM7_ResultMessage(result) : NKM_ResultMessage(result));
  return 1;
}

/* A whole number from FIRST to LAST, or 0 for anything else. */
static long Argument(const char* text, long first, long last) {
  char* end = NULL;
  const long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= first && value <= last ? value : 0;
}

static void Sleep10ms(void) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

/* The library's reader thread stores TimeMarks with one atomic store; a
 * program reads it with one atomic load. */
static uint32_t TimeMarksOf(const TModuleRecord* module) {
  return __atomic_load_n(&module->TimeMarks, __ATOMIC_ACQUIRE);
}

/* Lists every crate and its modules; leaves CHANNEL open on the crate of the
 * first NKM7 and sets SLOT to it (1 to 16). */
static int ListCrates(TCrateChannel* channel, int32_t* slot) {
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
  uint16_t codes[NKM_SLOT_COUNT];
  int32_t crates;
  int32_t crate;
  int32_t index;
  int32_t found_crate = -1;

  memset(serials, 0, sizeof serials);
  NKM_Init(channel);
  if (Failed("NKM_Open (server)", NKM_Open(channel), 0)) return 1;
  crates = NKM_GetCrates(channel, serials);
  if (Failed("NKM_GetCrates", crates, 0)) return 1;
  if (Failed("NKM_Close (server)", NKM_Close(channel), 0)) return 1;
  printf("%d crates\n", (int)crates);

  for (crate = 0; crate < crates; ++crate) {
    NKM_Init(channel);
    memcpy(channel->CrateSerial, serials[crate], NKM_SERIAL_LENGTH);
    if (Failed("NKM_Open (crate)", NKM_Open(channel), 0)) return 1;
    if (Failed("NKM_GetCrateModules", NKM_GetCrateModules(channel, codes), 0)) return 1;
    printf("crate %d: %.16s\n", (int)crate, serials[crate]);
    for (index = 0; index < NKM_SLOT_COUNT; ++index) {
      if (codes[index] == 0) continue;
      printf("  slot %2d  0x%04X%s\n", (int)index + 1, (unsigned)codes[index],
             codes[index] == NKM_CODE_NKM7 ? "  NKM7" : "");
      if (codes[index] == NKM_CODE_NKM7 && found_crate < 0) {
        found_crate = crate;
        *slot = index + 1;
      }
    }
    if (Failed("NKM_Close (crate)", NKM_Close(channel), 0)) return 1;
  }
  if (found_crate < 0) {
    fprintf(stderr, "no NKM7 in any crate\n");
    return 1;
  }
  /* The crate stays open while its module is used, as the program keeps it. */
  NKM_Init(channel);
  memcpy(channel->CrateSerial, serials[found_crate], NKM_SERIAL_LENGTH);
  return Failed("NKM_Open (crate)", NKM_Open(channel), 0);
}

static int WaitForMarksToChange(const TModuleRecord* module, uint32_t before, const char* what) {
  int waited;
  for (waited = 0; waited < MARK_WAIT_MS; waited += 10) {
    if (TimeMarksOf(module) != before) return 0;
    Sleep10ms();
  }
  fprintf(stderr, "%s: TimeMarks stayed %08X for %d ms\n", what, (unsigned)before, MARK_WAIT_MS);
  return 1;
}

static int Marks(TModuleRecord* module) {
  uint32_t before = TimeMarksOf(module);
  if (Failed("NKM7_MakeStartMark", NKM7_MakeStartMark(module), 1)) return 1;
  if (WaitForMarksToChange(module, before, "start mark")) return 1;
  before = TimeMarksOf(module);
  if (Failed("NKM7_StartSecondMark", NKM7_StartSecondMark(module), 1)) return 1;
  if (WaitForMarksToChange(module, before, "second marks")) return 1;
  if (Failed("NKM7_StopSecondMark", NKM7_StopSecondMark(module), 1)) return 1;
  printf("marks counted: TimeMarks %08X\n", (unsigned)TimeMarksOf(module));
  return 0;
}

static int Stream(TModuleRecord* module, double rate, int packets, int32_t packet_words,
                  uint32_t* data_words, uint32_t* mark_words) {
  int packet;
  module->StreamRate = rate;
  if (Failed("NKM7_Config (stream)", NKM7_Config(module), 1)) return 1;
  if (Failed("NKM7_StartStreamRead", NKM7_StartStreamRead(module), 1)) return 1;
  for (packet = 0; packet < packets; ++packet) {
    const int32_t received =
        NKM7_Recv(module, data_words, mark_words, packet_words, RECV_TIMEOUT_MS);
    int32_t checked = received;
    if (Failed("NKM7_Recv", received, 1)) return 1;
    if (received != packet_words) {
      fprintf(stderr, "packet %d: short, %d of %d words\n", packet, (int)received,
              (int)packet_words);
      return 1;
    }
    if (Failed("NKM7_ProcessData", NKM7_ProcessData(module, data_words, mark_words, &checked), 1)) {
      fprintf(stderr, "packet %d: %d of %d words verified\n", packet, (int)checked, (int)received);
      return 1;
    }
  }
  printf("%d packets of %d words at %.0f words/s passed the data check\n", packets,
         (int)packet_words, module->StreamRate);
  return Failed("NKM7_StopStreamRead", NKM7_StopStreamRead(module), 1);
}

static int UseModule(TModuleRecord* module, const TCrateChannel* channel, int32_t slot, double rate,
                     int packets, int32_t packet_words) {
  uint32_t port = 0;
  uint32_t* data_words;
  uint32_t* mark_words;
  int failed;

  NKM7_Init(module);
  if (Failed("NKM7_Open",
             NKM7_Open(module, channel->ServerAddress, channel->ServerPort, channel->CrateSerial,
                       slot),
             1)) {
    return 1;
  }
  failed = Failed("NKM7_Config", NKM7_Config(module), 1);
  if (!failed) failed = Failed("NKM7_ReadPort", NKM7_ReadPort(module, &port), 1);
  if (!failed) {
    printf("NKM7 in slot %d of crate %.16s: port %08X\n", (int)slot, channel->CrateSerial,
           (unsigned)port);
  }
  if (!failed) failed = Marks(module);
  data_words = malloc(sizeof *data_words * (size_t)packet_words);
  mark_words = malloc(sizeof *mark_words * (size_t)packet_words);
  if (!failed && (data_words == NULL || mark_words == NULL)) {
    fprintf(stderr, "no memory for packets of %d words\n", (int)packet_words);
    failed = 1;
  }
  if (!failed) failed = Stream(module, rate, packets, packet_words, data_words, mark_words);
  free(data_words);
  free(mark_words);
  failed |= Failed("NKM7_Close", NKM7_Close(module), 1);
  return failed;
}

int main(int argc, char** argv) {
  const long rate = argc > 1 ? Argument(argv[1], 1, 20000000) : 1000000;
  const long packets = argc > 2 ? Argument(argv[2], 1, 1000000) : 10;
  const long packet_words = argc > 3 ? Argument(argv[3], 1, MAX_PACKET_WORDS) : 100000;
  TCrateChannel channel;
  TModuleRecord* module;
  int32_t slot = 0;
  int failed;

  if (argc > 4 || rate == 0 || packets == 0 || packet_words == 0) {
    fprintf(stderr,
            "usage: %s [RATE [PACKETS [PACKET_WORDS]]]\n"
            "  RATE 1 to 20000000 words/s, PACKETS 1 to 1000000, PACKET_WORDS 1 to %d\n",
            argv[0], MAX_PACKET_WORDS);
    return 2;
  }
  if (ListCrates(&channel, &slot)) return 1;
  /* A program keeps its module record where it likes; on the heap here. */
  module = malloc(sizeof *module);
  if (module == NULL) {
    fprintf(stderr, "no memory for the module record\n");
    failed = 1;
  } else {
    failed = UseModule(module, &channel, slot, (double)rate, (int)packets, (int32_t)packet_words);
  }
  free(module);
  failed |= Failed("NKM_Close (crate)", NKM_Close(&channel), 0);
  /* The report is what the program is run for: one lost on the way (a full
     disk, say) is a failure, not a success. */
  const int write_failed = ferror(stdout);
  if (fclose(stdout) != 0 || write_failed) {
    fprintf(stderr, "cannot write the report to stdout\n");
    failed = 1;
  }
  return failed;
}
