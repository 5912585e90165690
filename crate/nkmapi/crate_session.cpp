#include "crate_session.h"

#include "nkm/client/reply.h"
#include "nkm/client/serial.h"
#include "nkmapi.h"

namespace nkm::crate_client {

int32_t CrateSession::Open(uint32_t address, uint16_t port, const wire::Serial& serial,
                           std::chrono::milliseconds timeout,
                           std::shared_ptr<CrateSession>& session) {
  auto opening = std::make_shared<CrateSession>();
  std::lock_guard lock(opening->mutex_);
  opening->timeout_ = timeout;
  const int32_t greeted =
      opening->exchange_.Greet(client::TargetFor(address), port, wire::ClientRole::kCrateClient,
                               client::DeadlineAfter(timeout));
  if (greeted != NKM_OK) return greeted;
  if (!client::IsEmptySerial(serial)) {
    wire::StatusReply reply;
    const int32_t opened =
        opening->Call(wire::MessageType::kOpenCrate, wire::OpenCrateRequest{serial}, reply);
    if (opened != NKM_OK) return opened;
    opening->crate_ = true;
  }
  session = std::move(opening);
  return NKM_OK;
}

template <class Request, class Reply>
int32_t CrateSession::Call(wire::MessageType type, const Request& request, Reply& reply) {
  std::vector<uint8_t> payload;
  const int32_t called = exchange_.Call(type, request, payload, client::DeadlineAfter(timeout_));
  if (called != NKM_OK) return called;
  const int32_t status = client::DecodeReply(payload, reply);
  // After a reply that does not decode, the exchange is broken with the same code. Other statuses
  // leave it usable.
  if (status == NKM_ERR_PROTOCOL) exchange_.Break(NKM_ERR_PROTOCOL);
  return status;
}

int32_t CrateSession::ListCrates(std::vector<wire::Serial>& serials) {
  std::lock_guard lock(mutex_);
  wire::ListCratesReply reply;
  const int32_t status = Call(wire::MessageType::kListCrates, wire::EmptyRequest{}, reply);
  // The caller's list stays untouched on failure.
  if (status == NKM_OK) serials = std::move(reply.serials);
  return status;
}

int32_t CrateSession::GetCrateModules(std::array<uint16_t, wire::kSlotCount>& codes) {
  std::lock_guard lock(mutex_);
  wire::CrateModulesReply reply;
  const int32_t status = Call(wire::MessageType::kGetCrateModules, wire::EmptyRequest{}, reply);
  if (status == NKM_OK) codes = reply.codes;
  return status;
}

void CrateSession::Close() {
  // Requests hold this lock throughout, so closing waits for a running one to finish or time out.
  std::lock_guard lock(mutex_);
  socket_.Shutdown();
}

}  // namespace nkm::crate_client
