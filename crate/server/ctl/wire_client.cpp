#include "ctl/wire_client.h"

#include <arpa/inet.h>
#include <sys/uio.h>

#include <utility>

#include "nkm/client/result_codes.h"
#include "nkm/client/server_target.h"
#include "nkm/client/socket.h"
#include "nkm/wire/le.h"

namespace nkm::ctl {

struct WireClient::Link {
  client::Socket socket;
  // Holds a reference to the socket above, so it has to be declared after it: members are built in
  // order and destroyed in reverse.
  client::Exchange exchange{socket};
};

namespace {

// The result codes mean the same in both libraries; the crate library's
// message is the one a tool prints.
std::string CodeMessage(int32_t code) {
  return client::ResultMessage(client::Library::kNkmapi, code);
}

bool ParseAddress(const std::string& text, client::ServerTarget& target, std::string& error) {
  const std::optional<client::ServerTarget> parsed = client::ParseServerTarget(text);
  if (!parsed) {
    error = text + " is not an IPv4 or IPv6 address nor a host name";
    return false;
  }
  target = *parsed;
  return true;
}

}  // namespace

WireClient::WireClient() = default;

// Defaulted here, where Link is complete; unique_ptr cannot delete a type that the header only
// declares.
WireClient::~WireClient() = default;

// A half-read frame is dropped with the link, since its remaining bytes cannot come over another
// connection. Pushes already set aside stay in pushes_.
void WireClient::Close() {
  link_.reset();
  next_id_ = 1;
  partial_header_.reset();
  partial_payload_.clear();
  partial_filled_ = 0;
}

bool WireClient::Connect(const std::string& address, uint16_t port, int timeout_ms,
                         std::string& error) {
  Close();
  client::ServerTarget host_address;
  if (!ParseAddress(address, host_address, error)) return false;
  link_ = std::make_unique<Link>();
  const int32_t connected = link_->socket.Connect(host_address, port, DeadlineAfterMs(timeout_ms));
  if (connected < 0) {
    error = CodeMessage(connected);
    if (connected == client::kResultUnresolved) error = address + ": " + error;
    Close();
    return false;
  }
  return true;
}

bool WireClient::ConnectAs(wire::ClientRole role, const std::string& address, uint16_t port,
                           int timeout_ms, std::string& error) {
  Close();
  client::ServerTarget host_address;
  if (!ParseAddress(address, host_address, error)) return false;
  link_ = std::make_unique<Link>();
  const int32_t greeted =
      link_->exchange.Greet(host_address, port, role, DeadlineAfterMs(timeout_ms));
  if (greeted < 0) {
    error = CodeMessage(greeted);
    if (greeted == client::kResultUnresolved) error = address + ": " + error;
    Close();
    return false;
  }
  next_id_ = link_->exchange.next_id();
  return true;
}

bool WireClient::SendBytes(std::span<const uint8_t> bytes) {
  return Send(bytes, client::DeadlineAfter(kSendTimeout));
}

bool WireClient::Send(std::span<const uint8_t> bytes, client::Deadline deadline) {
  return link_ != nullptr && link_->socket.SendAll(bytes, deadline) == client::IoStatus::kOk;
}

WireClient::ReadStatus WireClient::ReadFrame(ReceivedFrame& frame, int timeout_ms) {
  return ReadFrameUntil(frame, DeadlineAfterMs(timeout_ms));
}

WireClient::ReadStatus WireClient::ReadFrameUntil(ReceivedFrame& frame, client::Deadline deadline) {
  if (link_ == nullptr) return ReadStatus::kClosed;
  client::FrameReader& reader = link_->exchange.reader();
  // A header kept from an earlier call means the stream now stands inside that frame's payload, so
  // reading another header here would take payload bytes for one.
  if (!partial_header_) {
    wire::FrameHeader header;
    const ReadStatus status = reader.ReadHeader(header, deadline);
    if (status != ReadStatus::kOk) return status;
    partial_header_ = header;
    partial_payload_.resize(header.payload_length);
    partial_filled_ = 0;
  }
  iovec rest{partial_payload_.data() + partial_filled_, partial_payload_.size() - partial_filled_};
  const ReadStatus status = reader.ReadInto(std::span(&rest, 1), deadline);
  // ReadInto leaves in rest what is still missing, even when it stops early: with 30 of 100 bytes
  // missing, partial_filled_ becomes 70 and the next call resumes at byte 70.
  partial_filled_ = partial_payload_.size() - rest.iov_len;
  if (status != ReadStatus::kOk) return status;
  frame.header = *partial_header_;
  frame.payload = std::move(partial_payload_);
  partial_header_.reset();
  partial_payload_.clear();
  partial_filled_ = 0;
  return ReadStatus::kOk;
}

bool WireClient::AwaitReplyUntil(uint32_t id, ReceivedFrame& reply, client::Deadline deadline) {
  for (;;) {
    ReceivedFrame frame;
    if (ReadFrameUntil(frame, deadline) != ReadStatus::kOk) return false;
    if (frame.header.request_id == id) {
      reply = std::move(frame);
      return true;
    }
    // A frame with another nonzero id, such as the late reply to a request that timed out, is
    // dropped.
    if (frame.header.request_id == 0) pushes_.push_back(std::move(frame));
  }
}

bool WireClient::WaitForClose(int timeout_ms) {
  if (link_ == nullptr) return true;
  const client::Deadline deadline = DeadlineAfterMs(timeout_ms);
  // The loop below reads from the socket without regard to frames, so a half-read one can no
  // longer be completed.
  partial_header_.reset();
  uint8_t sink[64 * 1024];
  const iovec whole{sink, sizeof sink};
  for (;;) {
    std::size_t received = 0;
    switch (link_->socket.ReceiveSome(std::span(&whole, 1), deadline, received)) {
      case client::IoStatus::kOk:
        continue;
      case client::IoStatus::kTimeout:
        return false;
      case client::IoStatus::kClosed:
      // A failed connection, for instance one that was reset, counts as closed too.
      case client::IoStatus::kError:
        return true;
    }
  }
}

std::optional<int32_t> ReplyStatus(const ReceivedFrame& reply) {
  if (reply.payload.size() < 4) return std::nullopt;
  return static_cast<int32_t>(wire::LoadLe32(reply.payload.data()));
}

}  // namespace nkm::ctl
