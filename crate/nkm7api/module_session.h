// One open NKM7 module: the operations of the module library on its
// connection, and the receiving side of its stream with the data check's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "module_connection.h"
#include "nkm/wire/messages.h"
#include "nkm7api.h"

namespace nkm::module_client {

class ModuleSession {
 public:
  ModuleSession(TModuleRecord* record, std::chrono::milliseconds timeout)
      : connection_(record, timeout) {}

  // NKM7_OK or NKM7_ERR_MODULE_BUSY: the module is open. Anything else: it is not.
  int32_t Open(uint32_t address, uint16_t port, const wire::Serial& serial, uint8_t slot) {
    return connection_.Open(address, port, serial, slot);
  }

  // Sends the settings; on success `rate` is the rate the module runs at.
  int32_t Config(double& rate, int32_t second_mark_mode, int32_t start_mark_mode);
  // A request whose reply is its status alone.
  int32_t Command(wire::MessageType type);
  int32_t ReadPort(uint32_t& value);
  int32_t StartStream();
  int32_t StopStream();

  // Count and time-out are checked by the caller: 0 and up.
  int32_t Receive(uint32_t* data, uint32_t* marks, int32_t count, int32_t timeout_ms);
  // Checks `count` words; returns NKM7_OK or NKM7_ERR_DATA_CHECK with `count`
  // lowered to the words verified good.
  int32_t Check(const uint32_t* data, const uint32_t* marks, int32_t& count);
  // The places of the last checked packet where words were lost: fills in up
  // to `max` of them and returns how many there were.
  int32_t LostWords(int32_t* index, uint64_t* words, int32_t max);
  // The same places: how many of the words lost at each the ring had no room for.
  int32_t LostWordsInRing(uint64_t* words, int32_t max);

  // Stops a running stream, closes the module, ends the connection.
  void Close();
  // In the child of a fork: lets go of the child's copy of the connection.
  void ReleaseInherited() { connection_.ReleaseInherited(); }

 private:
  // Catches the receiving side up with a stream started since it last looked.
  void FollowStreamStart();

  ModuleConnection connection_;

  std::mutex receive_mutex_;  // the ring's one consumer and the check's state
  uint64_t seen_epoch_ = 0;
  uint32_t next_counter_ = 0;
  uint64_t packet_begin_ = 0;  // ring positions of the last packet received
  uint64_t packet_end_ = 0;
  struct LossPlace {
    int32_t index;  // in the packet: the first word after the lost ones
    uint64_t words;
    uint64_t in_ring;  // of them, the words the ring had no room for
  };
  std::vector<StreamLoss> taken_losses_;
  std::vector<LossPlace> checked_losses_;  // of the last packet checked
};

}  // namespace nkm::module_client
