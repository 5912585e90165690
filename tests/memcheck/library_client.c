/*
 * A client of both device libraries for the memcheck run: every call the
 * program makes, in the program's order, on fresh records that the libraries
 * have never seen: the crate channel on the stack, the module record on the
 * heap, as callers keep them. Lists the crates, opens the first crate's first NKM7,
 * reads its port, makes a start mark, runs second marks until a counter moves,
 * streams STREAM_PACKETS packets at STREAM_RATE words/s through the data check
 * and closes everything. Exits 0 when every step worked.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nkm7api.h"
#include "nkmapi.h"

#define STREAM_RATE 100000.0
#define PACKET_WORDS 10000
#define STREAM_PACKETS 30
#define MARK_WAIT_MS 20000

static uint32_t data_words[PACKET_WORDS];
static uint32_t mark_words[PACKET_WORDS];

static int Failed(const char* step, int32_t result, int module_library) {
  if (result >= 0) return 0;
  fprintf(stderr, "%s: %s (%d)\n", step,
          module_library ? NKM7_ResultName(result) : NKM_ResultName(result), (int)result);
  return 1;
}

static void Sleep10ms(void) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

/* The library's reader thread stores TimeMarks with one atomic store; the
 * program reads it with one atomic load, and so does this client. */
static uint32_t TimeMarksOf(const TModuleRecord* module) {
  return __atomic_load_n(&module->TimeMarks, __ATOMIC_ACQUIRE);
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

/* Opens the crate connection to the first listed crate, as the search does. */
static int OpenFirstCrate(TCrateChannel* channel, uint16_t codes[NKM_SLOT_COUNT]) {
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
  int32_t crates;

  memset(serials, 0, sizeof serials);
  NKM_Init(channel);
  if (Failed("NKM_Open (server)", NKM_Open(channel), 0)) return 1;
  crates = NKM_GetCrates(channel, serials);
  if (Failed("NKM_GetCrates", crates, 0)) return 1;
  if (Failed("NKM_Close (server)", NKM_Close(channel), 0)) return 1;
  if (crates < 1) {
    fprintf(stderr, "the server lists no crate\n");
    return 1;
  }
  NKM_Init(channel);
  memcpy(channel->CrateSerial, serials[0], NKM_SERIAL_LENGTH);
  if (Failed("NKM_Open (crate)", NKM_Open(channel), 0)) return 1;
  return Failed("NKM_GetCrateModules", NKM_GetCrateModules(channel, codes), 0);
}

static int Marks(TModuleRecord* module) {
  uint32_t before = TimeMarksOf(module);
  if (Failed("NKM7_MakeStartMark", NKM7_MakeStartMark(module), 1)) return 1;
  if (WaitForMarksToChange(module, before, "start mark")) return 1;
  before = TimeMarksOf(module);
  if (Failed("NKM7_StartSecondMark", NKM7_StartSecondMark(module), 1)) return 1;
  if (WaitForMarksToChange(module, before, "second marks")) return 1;
  return Failed("NKM7_StopSecondMark", NKM7_StopSecondMark(module), 1);
}

static int Stream(TModuleRecord* module) {
  int packet;
  int short_packets = 0;
  module->StreamRate = STREAM_RATE;
  if (Failed("NKM7_Config (stream)", NKM7_Config(module), 1)) return 1;
  if (Failed("NKM7_StartStreamRead", NKM7_StartStreamRead(module), 1)) return 1;
  for (packet = 0; packet < STREAM_PACKETS; ++packet) {
    const int32_t received = NKM7_Recv(module, data_words, mark_words, PACKET_WORDS, 20000);
    int32_t checked = received;
    if (Failed("NKM7_Recv", received, 1)) return 1;
    if (received != PACKET_WORDS) ++short_packets;
    if (Failed("NKM7_ProcessData", NKM7_ProcessData(module, data_words, mark_words, &checked), 1)) {
      fprintf(stderr, "packet %d: %d of %d words verified\n", packet, (int)checked, (int)received);
      return 1;
    }
  }
  printf("%d packets of up to %d words at %.0f words/s passed the data check, %d short\n",
         STREAM_PACKETS, PACKET_WORDS, module->StreamRate, short_packets);
  return Failed("NKM7_StopStreamRead", NKM7_StopStreamRead(module), 1);
}

static int UseModule(TModuleRecord* module, const TCrateChannel* channel, int32_t slot) {
  uint32_t port = 0;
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
    printf("slot %d of crate %.16s: port %08X\n", (int)slot, channel->CrateSerial, (unsigned)port);
  }
  if (!failed) failed = Marks(module);
  if (!failed) failed = Stream(module);
  failed |= Failed("NKM7_Close", NKM7_Close(module), 1);
  return failed;
}

int main(void) {
  TCrateChannel channel;
  TModuleRecord* module;
  uint16_t codes[NKM_SLOT_COUNT];
  int32_t slot = 0;
  int32_t index;
  int failed;

  if (OpenFirstCrate(&channel, codes)) return 1;
  for (index = 0; index < NKM_SLOT_COUNT && slot == 0; ++index) {
    if (codes[index] == NKM_CODE_NKM7) slot = index + 1;
  }
  if (slot == 0) {
    fprintf(stderr, "no NKM7 in crate %.16s\n", channel.CrateSerial);
    return 1;
  }
  module = malloc(sizeof *module);
  if (module == NULL) return 1;
  failed = UseModule(module, &channel, slot);
  free(module);
  failed |= Failed("NKM_Close (crate)", NKM_Close(&channel), 0);
  return failed;
}
