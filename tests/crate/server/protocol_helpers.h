// Short forms of the requests the server tests make, over a WireClient.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checked_server.h"
#include "ctl/wire_client.h"
#include "nkm/wire/le.h"
#include "nkm/wire/stream_word.h"

namespace nkm::test {

using ctl::ReceivedFrame;
using ctl::ReplyStatus;
using ctl::WireClient;
using wire::ClientRole;
using wire::MessageType;

inline constexpr int kReplyTimeoutMs = 3000;

inline wire::Serial SerialOf(const std::string& text) {
  wire::Serial serial{};
  std::memcpy(serial.data(), text.data(), std::min(text.size(), serial.size()));
  return serial;
}

// The request's reply status; a missing reply or status fails the test and
// gives 1.
template <class Message>
int32_t Call(WireClient& client, MessageType type, const Message& message,
             ReceivedFrame* reply = nullptr) {
  ReceivedFrame frame;
  if (!client.Request(type, message, frame, kReplyTimeoutMs)) {
    ADD_FAILURE() << "no reply to request type " << static_cast<int>(type);
    return 1;
  }
  EXPECT_EQ(frame.header.type, wire::ReplyTo(type));
  if (reply != nullptr) *reply = frame;
  const std::optional<int32_t> status = ReplyStatus(frame);
  EXPECT_TRUE(status) << "a reply without a status to request type " << static_cast<int>(type);
  return status.value_or(1);
}

inline int32_t Call(WireClient& client, MessageType type) {
  return Call(client, type, wire::EmptyRequest{});
}

inline int32_t OpenModule(WireClient& client, const std::string& crate, uint8_t slot) {
  wire::ModuleOpenRequest open;
  open.serial = SerialOf(crate);
  open.slot = slot;
  return Call(client, MessageType::kModuleOpen, open);
}

inline int32_t Configure(WireClient& client, double rate, int32_t second_mode = 0,
                         int32_t start_mode = 0, double* running_rate = nullptr) {
  ReceivedFrame reply;
  const int32_t status = Call(client, MessageType::kConfig,
                              wire::ConfigRequest{rate, second_mode, start_mode}, &reply);
  wire::ConfigReply config;
  if (status == 0 && running_rate != nullptr) {
    EXPECT_TRUE(wire::DecodeWholePayload(reply.payload, config));
    *running_rate = config.stream_rate;
  }
  return status;
}

// Opens `crate`'s `slot` and starts its stream at `rate` (the demo layout's
// NKM-0001 slot 3 is a counter from 0).
inline void StartStream(WireClient& client, double rate, const std::string& crate = "NKM-0001",
                        uint8_t slot = 3) {
  ASSERT_EQ(OpenModule(client, crate, slot), 0);
  ASSERT_EQ(Configure(client, rate), 0);
  ASSERT_EQ(Call(client, MessageType::kStreamStart), 0);
}

inline uint32_t ReadPort(WireClient& client) {
  ReceivedFrame reply;
  EXPECT_EQ(Call(client, MessageType::kReadPort, wire::EmptyRequest{}, &reply), 0);
  wire::ReadPortReply port;
  EXPECT_TRUE(wire::DecodeWholePayload(reply.payload, port));
  return port.value;
}

// Sends one control request; the reply's status, and its JSON in `answer`. A
// reply that is not a JSON object fails the test.
inline int32_t Control(const CheckedServer& server, const nlohmann::json& request,
                       nlohmann::json* answer = nullptr) {
  nlohmann::json reply;
  const int32_t status = server.Control(request.dump(), &reply);
  EXPECT_TRUE(reply.is_object()) << "no control reply to " << request.dump() << ", status "
                                 << status;
  if (answer != nullptr) *answer = reply;
  return status;
}

// The words of a stream as they arrived, with the marks pushes set aside.
struct StreamCapture {
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
  std::vector<std::size_t> block_sizes;
  std::vector<uint32_t> time_marks;  // Marks pushes seen meanwhile
};

// Reads stream blocks until `words` words have come or the time-out ends.
inline void ReadStream(WireClient& client, std::size_t words, int timeout_ms,
                       StreamCapture& capture) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (capture.data.size() < words && std::chrono::steady_clock::now() < deadline) {
    ReceivedFrame frame;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (client.ReadFrame(frame, static_cast<int>(std::max<int64_t>(left, 1))) !=
        WireClient::ReadStatus::kOk) {
      return;
    }
    if (frame.header.type == MessageType::kMarks) {
      wire::MarksPush push;
      EXPECT_TRUE(wire::DecodeWholePayload(frame.payload, push));
      capture.time_marks.push_back(push.time_marks);
      continue;
    }
    ASSERT_EQ(frame.header.type, MessageType::kStreamBlock);
    EXPECT_EQ(frame.header.request_id, 0u);
    wire::StreamBlockView block;
    ASSERT_TRUE(wire::DecodeStreamBlock(frame.payload, block));
    capture.block_sizes.push_back(block.count);
    // The hosts are little-endian (nkm/wire/le.h): the words copy as they are.
    const std::size_t at = capture.data.size();
    capture.data.resize(at + block.count);
    capture.marks.resize(at + block.count);
    std::memcpy(capture.data.data() + at, block.data, 4 * std::size_t{block.count});
    std::memcpy(capture.marks.data() + at, block.marks, 4 * std::size_t{block.count});
  }
}

// Index of the first word whose counter or check byte is not what an unbroken
// stream from counter 0 has, or data.size() when every word is right.
inline std::size_t FirstBrokenWord(const StreamCapture& capture) {
  for (std::size_t i = 0; i < capture.data.size(); ++i) {
    if (!wire::IsMarkWordOf(capture.marks[i], capture.data[i], static_cast<uint32_t>(i))) return i;
  }
  return capture.data.size();
}

}  // namespace nkm::test
