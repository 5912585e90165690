/*
 * A client of the crate system written against nkmapi.h and nkm7api.h alone:
 * lists the crates, opens the first NKM7 it finds, reads its port, streams
 * 1,000,000 words at 1,000,000 words/s and passes every packet through the
 * data check. Exits 0 when all of it worked.
 */
#include <stdio.h>
#include <string.h>

#include "nkm7api.h"
#include "nkmapi.h"

/* Runs a whole client session in plain C and stops at the first step that fails. FindModule lists
   the crates over one connection, then opens them in turn until a slot holds an NKM7, and leaves
   that crate's channel open. main takes the server address and port from this channel to open the
   module, reads the port and hands over to Stream. The module is closed before the channel, and
   the exit code is 0 only if no step failed. */
#define STREAM_RATE 1000000.0
#define STREAM_WORDS 1000000
#define PACKET_WORDS 100000

static uint32_t data_words[PACKET_WORDS];
static uint32_t mark_words[PACKET_WORDS];

/* Returns 1 and prints the error for a negative result. Zero and positive results pass, so calls
   that return a count can be checked here too. module_library picks the library that names the
   code. */
static int Failed(const char* step, int32_t result, int module_library) {
  if (result >= 0) return 0;
  fprintf(stderr, "%s: %s (%d): %s\n", step,
          module_library ? NKM7_ResultName(result) : NKM_ResultName(result), (int)result,
          module_library ? NKM7_ResultMessage(result) : NKM_ResultMessage(result));
  return 1;
}

/* Finds an NKM7: its crate's serial and its slot (1 to 16). */
static int FindModule(TCrateChannel* channel, char serial[NKM_SERIAL_LENGTH], int32_t* slot) {
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
  uint16_t codes[NKM_SLOT_COUNT];
  int32_t crates;
  int32_t crate;
  int32_t index;

  memset(serials, 0, sizeof serials);
  NKM_Init(channel);
  if (Failed("NKM_Open (server)", NKM_Open(channel), 0)) return 1;
  crates = NKM_GetCrates(channel, serials);
  if (Failed("NKM_GetCrates", crates, 0)) return 1;
  /* The same channel is initialised again for each crate below, so the server connection is closed
     first. */
  if (Failed("NKM_Close", NKM_Close(channel), 0)) return 1;
  printf("%d crates\n", (int)crates);

  for (crate = 0; crate < crates; ++crate) {
    NKM_Init(channel);
    /* The serial goes in between Init and Open. The first Open, made without one, was for the
       server as a whole. */
    memcpy(channel->CrateSerial, serials[crate], NKM_SERIAL_LENGTH);
    if (Failed("NKM_Open (crate)", NKM_Open(channel), 0)) return 1;
    if (Failed("NKM_GetCrateModules", NKM_GetCrateModules(channel, codes), 0)) return 1;
    /* codes[0] belongs to slot 1, hence the index + 1 handed back. */
    for (index = 0; index < NKM_SLOT_COUNT; ++index) {
      if (codes[index] == NKM_CODE_NKM7) {
        memcpy(serial, serials[crate], NKM_SERIAL_LENGTH);
        *slot = index + 1;
        /* The channel stays open on success: main still reads its server address and port, and
           closes it at the end. */
        return 0;
      }
    }
    NKM_Close(channel);
  }
  fprintf(stderr, "no NKM7 in any crate\n");
  return 1;
}

static int Stream(TModuleRecord* module) {
  int32_t total = 0;
  module->StreamRate = STREAM_RATE;
  if (Failed("NKM7_Config", NKM7_Config(module), 1)) return 1;
  if (Failed("NKM7_StartStreamRead", NKM7_StartStreamRead(module), 1)) return 1;
  while (total < STREAM_WORDS) {
    /* The last packet shrinks to what is left. With 1,000,000 words in packets of 100,000 there
       are ten equal ones. */
    const int32_t wanted =
        STREAM_WORDS - total < PACKET_WORDS ? STREAM_WORDS - total : PACKET_WORDS;
    const int32_t received = NKM7_Recv(module, data_words, mark_words, wanted, 20000);
    /* Goes in as the number of words to check and comes back as the number that passed, so
       received is kept apart for the message and the total. */
    int32_t checked = received;
    if (Failed("NKM7_Recv", received, 1)) return 1;
    if (received != wanted) {
      fprintf(stderr, "short packet: %d of %d words\n", (int)received, (int)wanted);
      return 1;
    }
    if (Failed("NKM7_ProcessData", NKM7_ProcessData(module, data_words, mark_words, &checked), 1)) {
      fprintf(stderr, "%d of %d words verified\n", (int)checked, (int)received);
      return 1;
    }
    total += received;
  }
  printf("%d words at %.0f words/s passed the data check\n", (int)total, module->StreamRate);
  return Failed("NKM7_StopStreamRead", NKM7_StopStreamRead(module), 1);
}

int main(void) {
  TCrateChannel channel;
  TModuleRecord module;
  char serial[NKM_SERIAL_LENGTH];
  int32_t slot = 0;
  uint32_t port = 0;
  int failed;

  if (FindModule(&channel, serial, &slot)) return 1;
  printf("NKM7 in slot %d of crate %.16s\n", (int)slot, serial);
  NKM7_Init(&module);
  if (Failed("NKM7_Open",
             NKM7_Open(&module, channel.ServerAddress, channel.ServerPort, serial, slot), 1)) {
    return 1;
  }
  failed = Failed("NKM7_ReadPort", NKM7_ReadPort(&module, &port), 1);
  if (!failed) printf("port %08X\n", (unsigned)port);
  if (!failed) failed = Stream(&module);
  /* Both closes run even after a failed step, and |= keeps the earlier failure in the exit code. */
  failed |= Failed("NKM7_Close", NKM7_Close(&module), 1);
  failed |= Failed("NKM_Close", NKM_Close(&channel), 0);
  return failed;
}
