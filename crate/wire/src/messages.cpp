#include "nkm/wire/messages.h"

#include <cstring>

#include "nkm/wire/le.h"

namespace nkm::wire {

void PayloadWriter::U8(uint8_t v) {
  out_.push_back(v);
}

void PayloadWriter::U16(uint16_t v) {
  uint8_t b[2];
  StoreLe16(b, v);
  out_.insert(out_.end(), b, b + 2);
}

void PayloadWriter::U32(uint32_t v) {
  uint8_t b[4];
  StoreLe32(b, v);
  out_.insert(out_.end(), b, b + 4);
}

void PayloadWriter::F64(double v) {
  // The bit pattern is carried as it is, so NaN and negative zero arrive unchanged and the
  // receiver has to judge the value.
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  uint8_t b[8];
  StoreLe64(b, bits);
  out_.insert(out_.end(), b, b + 8);
}

void PayloadWriter::Bytes(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

bool PayloadReader::U8(uint8_t& v) {
  if (Remaining() < 1) return false;
  v = bytes_[pos_++];
  return true;
}

bool PayloadReader::U16(uint16_t& v) {
  if (Remaining() < 2) return false;
  v = LoadLe16(bytes_.data() + pos_);
  pos_ += 2;
  return true;
}

bool PayloadReader::U32(uint32_t& v) {
  if (Remaining() < 4) return false;
  v = LoadLe32(bytes_.data() + pos_);
  pos_ += 4;
  return true;
}

bool PayloadReader::I32(int32_t& v) {
  uint32_t u;
  if (!U32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

bool PayloadReader::F64(double& v) {
  if (Remaining() < 8) return false;
  const uint64_t bits = LoadLe64(bytes_.data() + pos_);
  std::memcpy(&v, &bits, sizeof v);
  pos_ += 8;
  return true;
}

bool PayloadReader::Bytes(std::span<uint8_t> out) {
  // All or nothing: when fewer bytes remain than out holds, neither out nor the position changes.
  if (Remaining() < out.size()) return false;
  std::memcpy(out.data(), bytes_.data() + pos_, out.size());
  pos_ += out.size();
  return true;
}

namespace {

void WriteSerial(PayloadWriter& w, const Serial& serial) {
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(serial.data()), serial.size()));
}

bool ReadSerial(PayloadReader& r, Serial& serial) {
  return r.Bytes(std::span(reinterpret_cast<uint8_t*>(serial.data()), serial.size()));
}

// Replies carry 0 or a negative result code; anything else is not ours.
bool ReadStatus(PayloadReader& r, int32_t& status) {
  // A positive code fails the whole reply, though by then it has been stored in status and its
  // four bytes consumed.
  return r.I32(status) && status <= 0;
}

// Text longer than kMaxControlText is written all the same, but ReadText refuses it, so the sender
// has to keep within the limit.
void WriteText(PayloadWriter& w, const std::string& text) {
  w.U32(static_cast<uint32_t>(text.size()));
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool ReadText(PayloadReader& r, std::string& text) {
  uint32_t length;
  // Both limits are checked before the resize, so a false length cannot make the receiver allocate
  // for it: with 10 bytes left, a length of 11 is refused even where kMaxControlText allows it.
  if (!r.U32(length) || length > kMaxControlText || length > r.Remaining()) return false;
  text.resize(length);
  return r.Bytes(std::span(reinterpret_cast<uint8_t*>(text.data()), length));
}

}  // namespace

void EncodePayload(PayloadWriter& w, const HelloRequest& m) {
  w.U16(m.min_version);
  w.U16(m.max_version);
  w.U8(static_cast<uint8_t>(m.role));
}

bool DecodePayload(PayloadReader& r, HelloRequest& m) {
  uint8_t role;
  if (!r.U16(m.min_version) || !r.U16(m.max_version) || !r.U8(role)) return false;
  // The role is checked as a number before it is cast to ClientRole. Equal minimum and maximum are
  // accepted, as a range of one version.
  if (m.min_version > m.max_version || role > static_cast<uint8_t>(ClientRole::kControl)) {
    return false;
  }
  m.role = static_cast<ClientRole>(role);
  return true;
}

void EncodePayload(PayloadWriter& w, const HelloReply& m) {
  w.I32(m.status);
  w.U16(m.version);
  w.U32(m.max_payload);
}

bool DecodePayload(PayloadReader& r, HelloReply& m) {
  return ReadStatus(r, m.status) && r.U16(m.version) && r.U32(m.max_payload);
}

void EncodePayload(PayloadWriter&, const EmptyRequest&) {}
bool DecodePayload(PayloadReader&, EmptyRequest&) {
  return true;
}

void EncodePayload(PayloadWriter& w, const StatusReply& m) {
  w.I32(m.status);
}
bool DecodePayload(PayloadReader& r, StatusReply& m) {
  return ReadStatus(r, m.status);
}

void EncodePayload(PayloadWriter& w, const ListCratesReply& m) {
  w.I32(m.status);
  w.U16(static_cast<uint16_t>(m.serials.size()));
  for (const Serial& serial : m.serials) WriteSerial(w, serial);
}

bool DecodePayload(PayloadReader& r, ListCratesReply& m) {
  uint16_t count;
  // The count is held against the limit and against the bytes left before the list is resized to
  // it; a count of 0 gives an empty list.
  if (!ReadStatus(r, m.status) || !r.U16(count) || count > kMaxListedCrates ||
      r.Remaining() < count * kSerialLength) {
    return false;
  }
  m.serials.resize(count);
  for (Serial& serial : m.serials) {
    if (!ReadSerial(r, serial)) return false;
  }
  return true;
}

void EncodePayload(PayloadWriter& w, const OpenCrateRequest& m) {
  WriteSerial(w, m.serial);
}
bool DecodePayload(PayloadReader& r, OpenCrateRequest& m) {
  return ReadSerial(r, m.serial);
}

void EncodePayload(PayloadWriter& w, const CrateModulesReply& m) {
  w.I32(m.status);
  for (uint16_t code : m.codes) w.U16(code);
}

bool DecodePayload(PayloadReader& r, CrateModulesReply& m) {
  if (!ReadStatus(r, m.status)) return false;
  // The number of codes is not sent: both sides go by the size of m.codes, so changing that size
  // changes the message.
  for (uint16_t& code : m.codes) {
    if (!r.U16(code)) return false;
  }
  return true;
}

void EncodePayload(PayloadWriter& w, const ModuleOpenRequest& m) {
  WriteSerial(w, m.serial);
  w.U8(m.slot);
}

bool DecodePayload(PayloadReader& r, ModuleOpenRequest& m) {
  // Slots count from 1, so 0 is refused as well as anything above kSlotCount.
  return ReadSerial(r, m.serial) && r.U8(m.slot) && m.slot >= 1 && m.slot <= kSlotCount;
}

void EncodePayload(PayloadWriter& w, const ConfigRequest& m) {
  w.F64(m.stream_rate);
  w.I32(m.second_mark_mode);
  w.I32(m.start_mark_mode);
}

bool DecodePayload(PayloadReader& r, ConfigRequest& m) {
  // Takes any rate and modes, NaN included. Their ranges are left to CheckConfig, which can tell a
  // bad rate from a bad mode where a plain false cannot.
  return r.F64(m.stream_rate) && r.I32(m.second_mark_mode) && r.I32(m.start_mark_mode);
}

void EncodePayload(PayloadWriter& w, const ConfigReply& m) {
  w.I32(m.status);
  w.F64(m.stream_rate);
}

bool DecodePayload(PayloadReader& r, ConfigReply& m) {
  return ReadStatus(r, m.status) && r.F64(m.stream_rate);
}

void EncodePayload(PayloadWriter& w, const ReadPortReply& m) {
  w.I32(m.status);
  w.U32(m.value);
}

bool DecodePayload(PayloadReader& r, ReadPortReply& m) {
  return ReadStatus(r, m.status) && r.U32(m.value);
}

void EncodePayload(PayloadWriter& w, const ControlRequest& m) {
  WriteText(w, m.json);
}
bool DecodePayload(PayloadReader& r, ControlRequest& m) {
  return ReadText(r, m.json);
}

void EncodePayload(PayloadWriter& w, const ControlReply& m) {
  w.I32(m.status);
  WriteText(w, m.json);
}

bool DecodePayload(PayloadReader& r, ControlReply& m) {
  return ReadStatus(r, m.status) && ReadText(r, m.json);
}

void EncodePayload(PayloadWriter& w, const MarksPush& m) {
  w.U32(m.time_marks);
}
bool DecodePayload(PayloadReader& r, MarksPush& m) {
  return r.U32(m.time_marks);
}

void EncodeStreamBlock(uint64_t first_word, std::span<const uint32_t> data,
                       std::span<const uint32_t> marks, std::vector<uint8_t>& frame) {
  const auto count = static_cast<uint32_t>(data.size());
  const std::size_t start = frame.size();
  frame.resize(start + kHeaderSize + StreamBlockPayloadLength(count));
  uint8_t* p = frame.data() + start;
  FrameHeader header;
  header.type = MessageType::kStreamBlock;
  header.payload_length = StreamBlockPayloadLength(count);
  EncodeHeader(header, std::span<uint8_t, kHeaderSize>(p, kHeaderSize));
  p += kHeaderSize;
  StoreLe32(p, count);
  StoreLe64(p + 4, first_word);
  p += kStreamBlockPrefix;
  std::memcpy(p, data.data(), data.size_bytes());
  std::memcpy(p + data.size_bytes(), marks.data(), count * sizeof(uint32_t));
}

bool DecodeStreamBlock(std::span<const uint8_t> payload, StreamBlockView& out) {
  if (payload.size() < kStreamBlockPrefix) return false;
  const uint32_t count = LoadLe32(payload.data());
  if (!IsValidStreamBlock(static_cast<uint32_t>(payload.size()), count)) return false;
  const uint64_t first_word = LoadLe64(payload.data() + 4);
  if (first_word > kMaxStreamPosition) return false;
  out.count = count;
  out.first_word = first_word;
  out.data = payload.data() + kStreamBlockPrefix;
  out.marks = out.data + 4 * std::size_t{count};
  return true;
}

}  // namespace nkm::wire
