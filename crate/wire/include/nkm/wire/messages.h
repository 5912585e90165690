// Payloads of the crate protocol's messages and their codec. Both sides use
// the same encoder and decoder; a decoder accepts a payload only when every
// field is in range and nothing is left over.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nkm/wire/crate_facts.h"
#include "nkm/wire/frame.h"

namespace nkm::wire {

inline constexpr uint32_t kMaxStreamBlockWords = 32768;
inline constexpr std::size_t kMaxControlText = std::size_t{64} * 1024;

using Serial = std::array<char, kSerialLength>;

enum class ClientRole : uint8_t {
  kCrateClient = 0,   // nkmapi: crate listing and module-type codes
  kModuleClient = 1,  // nkm7api: one NKM7 module
  kControl = 2,       // the control command: fault injection and inspection
};

enum class RequestPayload : uint8_t {
  kEmpty,   // no fields: the payload is zero bytes long
  kFields,  // fields of its own, with its own codec
};

// One row of NKM_WIRE_REQUESTS (request_list.h).
struct Request {
  MessageType type;
  std::string_view name;
  // The role whose connections may send it; none for Hello, which opens every
  // connection and only once.
  std::optional<ClientRole> role;
  RequestPayload payload;
  // The name the control's `fail` command takes; empty where no fault can be
  // injected.
  std::string_view fault_name;
};

inline constexpr std::array kRequests = {
#define NKM_WIRE_REQUEST_ROW(type, name, role, payload, fault) \
  Request{MessageType::k##name, #name, role, RequestPayload::payload, fault},
    NKM_WIRE_REQUESTS(NKM_WIRE_REQUEST_ROW)
#undef NKM_WIRE_REQUEST_ROW
};

// A request's type is its own: no reply bit, no push's type, no other row's.
constexpr bool EachRequestHasATypeOfItsOwn() {
  for (const Request& request : kRequests) {
    const auto same = [&request](const Request& other) { return other.type == request.type; };
    if (IsReply(request.type) || request.type == MessageType::kStreamBlock ||
        request.type == MessageType::kMarks ||
        std::count_if(kRequests.begin(), kRequests.end(), same) != 1) {
      return false;
    }
  }
  return true;
}
static_assert(EachRequestHasATypeOfItsOwn());

// The request's row of kRequests; none for a type that is no request (a push,
// a reply, a number this version does not know).
constexpr const Request* FindRequest(MessageType type) {
  for (const Request& request : kRequests) {
    if (request.type == type) return &request;
  }
  return nullptr;
}

// The row's place in kRequests, for tables kept beside it.
constexpr std::size_t IndexOfRequest(const Request& request) {
  return static_cast<std::size_t>(&request - kRequests.data());
}

// The role whose connections may send a request; none for Hello and for a
// type that is no request.
constexpr std::optional<ClientRole> RoleOfRequest(MessageType type) {
  const Request* request = FindRequest(type);
  return request != nullptr ? request->role : std::nullopt;
}

struct HelloRequest {
  uint16_t min_version = kProtocolVersion;
  uint16_t max_version = kProtocolVersion;
  ClientRole role = ClientRole::kCrateClient;
};

struct HelloReply {
  int32_t status = 0;
  uint16_t version = kProtocolVersion;
  uint32_t max_payload = kMaxPayload;
};

// The payload of every request of RequestPayload::kEmpty.
struct EmptyRequest {};

// The reply of every request that returns nothing but its result.
struct StatusReply {
  int32_t status = 0;
};

struct ListCratesReply {
  int32_t status = 0;
  std::vector<Serial> serials;  // at most kMaxListedCrates
};

struct OpenCrateRequest {
  Serial serial{};
};

struct CrateModulesReply {
  int32_t status = 0;
  std::array<uint16_t, kSlotCount> codes{};
};

struct ModuleOpenRequest {
  Serial serial{};
  uint8_t slot = 1;  // 1 to kSlotCount
};

struct ConfigRequest {
  double stream_rate = 0;
  int32_t second_mark_mode = 0;
  int32_t start_mark_mode = 0;
};

struct ConfigReply {
  int32_t status = 0;
  double stream_rate = 0;  // the rate the module runs at now
};

struct ReadPortReply {
  int32_t status = 0;
  uint32_t value = 0;
};

struct ControlRequest {
  std::string json;  // at most kMaxControlText bytes
};

struct ControlReply {
  int32_t status = 0;
  std::string json;
};

// Server push: the module's mark counters, as the library stores them in
// TimeMarks (upper half start marks, lower half second marks).
struct MarksPush {
  uint32_t time_marks = 0;
};
constexpr uint32_t TimeMarksOf(uint16_t start_marks, uint16_t second_marks) {
  return (uint32_t{start_marks} << 16) | second_marks;
}

// Server push kStreamBlock: u32 count, u64 the stream position of the first
// word (words generated since the stream's start, those never sent included),
// then count data words, then count time-mark words. Planar, so a reader can
// move each half straight into its own ring. A block's words are consecutive
// positions: a gap of any length shows in the next block's position, where
// the 20-bit counter of the mark words would hide one of a multiple of 2^20.
inline constexpr std::size_t kStreamBlockPrefix = 12;
// Far past any stream (2^62 words is 7000 years at the highest rate), so that
// a reader's sums of positions and counts never overflow.
inline constexpr uint64_t kMaxStreamPosition = uint64_t{1} << 62;
constexpr uint32_t StreamBlockPayloadLength(uint32_t count) {
  return static_cast<uint32_t>(kStreamBlockPrefix) + 8u * count;
}
// True when a block header announcing `count` words fits a payload of `length`.
constexpr bool IsValidStreamBlock(uint32_t length, uint32_t count) {
  return count >= 1 && count <= kMaxStreamBlockWords && length == StreamBlockPayloadLength(count);
}
void EncodeStreamBlock(uint64_t first_word, std::span<const uint32_t> data,
                       std::span<const uint32_t> marks, std::vector<uint8_t>& frame);
struct StreamBlockView {
  uint32_t count = 0;
  uint64_t first_word = 0;
  const uint8_t* data = nullptr;   // count little-endian words
  const uint8_t* marks = nullptr;  // count little-endian words
};
bool DecodeStreamBlock(std::span<const uint8_t> payload, StreamBlockView& out);

// Bounds-checked little-endian writer and reader of one payload.
class PayloadWriter {
 public:
  explicit PayloadWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void F64(double v);
  void Bytes(std::span<const uint8_t> bytes);

 private:
  std::vector<uint8_t>& out_;
};

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  bool I32(int32_t& v);
  bool F64(double& v);
  bool Bytes(std::span<uint8_t> out);
  std::size_t Remaining() const { return bytes_.size() - pos_; }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

void EncodePayload(PayloadWriter& w, const HelloRequest& m);
void EncodePayload(PayloadWriter& w, const HelloReply& m);
void EncodePayload(PayloadWriter& w, const EmptyRequest& m);
void EncodePayload(PayloadWriter& w, const StatusReply& m);
void EncodePayload(PayloadWriter& w, const ListCratesReply& m);
void EncodePayload(PayloadWriter& w, const OpenCrateRequest& m);
void EncodePayload(PayloadWriter& w, const CrateModulesReply& m);
void EncodePayload(PayloadWriter& w, const ModuleOpenRequest& m);
void EncodePayload(PayloadWriter& w, const ConfigRequest& m);
void EncodePayload(PayloadWriter& w, const ConfigReply& m);
void EncodePayload(PayloadWriter& w, const ReadPortReply& m);
void EncodePayload(PayloadWriter& w, const ControlRequest& m);
void EncodePayload(PayloadWriter& w, const ControlReply& m);
void EncodePayload(PayloadWriter& w, const MarksPush& m);

// Each decoder fails on a short payload, trailing bytes or a field out of range
// (a reply status above 0, a slot outside 1..kSlotCount, an unknown role, a count above
// its limit).
bool DecodePayload(PayloadReader& r, HelloRequest& m);
bool DecodePayload(PayloadReader& r, HelloReply& m);
bool DecodePayload(PayloadReader& r, EmptyRequest& m);
bool DecodePayload(PayloadReader& r, StatusReply& m);
bool DecodePayload(PayloadReader& r, ListCratesReply& m);
bool DecodePayload(PayloadReader& r, OpenCrateRequest& m);
bool DecodePayload(PayloadReader& r, CrateModulesReply& m);
bool DecodePayload(PayloadReader& r, ModuleOpenRequest& m);
bool DecodePayload(PayloadReader& r, ConfigRequest& m);
bool DecodePayload(PayloadReader& r, ConfigReply& m);
bool DecodePayload(PayloadReader& r, ReadPortReply& m);
bool DecodePayload(PayloadReader& r, ControlRequest& m);
bool DecodePayload(PayloadReader& r, ControlReply& m);
bool DecodePayload(PayloadReader& r, MarksPush& m);

// A whole frame: header and payload, appended to `frame`.
template <class Message>
void AppendFrame(MessageType type, uint32_t request_id, const Message& message,
                 std::vector<uint8_t>& frame) {
  const std::size_t start = frame.size();
  frame.resize(start + kHeaderSize);
  PayloadWriter writer(frame);
  EncodePayload(writer, message);
  FrameHeader header;
  header.type = type;
  header.request_id = request_id;
  header.payload_length = static_cast<uint32_t>(frame.size() - start - kHeaderSize);
  EncodeHeader(header, std::span<uint8_t, kHeaderSize>(frame.data() + start, kHeaderSize));
}

template <class Message>
std::vector<uint8_t> MakeFrame(MessageType type, uint32_t request_id, const Message& message) {
  std::vector<uint8_t> frame;
  AppendFrame(type, request_id, message, frame);
  return frame;
}

// The payload of `message` alone, without a frame header.
template <class Message>
std::vector<uint8_t> EncodedPayload(const Message& message) {
  std::vector<uint8_t> payload;
  PayloadWriter writer(payload);
  EncodePayload(writer, message);
  return payload;
}

// Decodes a whole payload into `message`; false when it is malformed.
template <class Message>
bool DecodeWholePayload(std::span<const uint8_t> payload, Message& message) {
  PayloadReader reader(payload);
  return DecodePayload(reader, message) && reader.AtEnd();
}

}  // namespace nkm::wire
