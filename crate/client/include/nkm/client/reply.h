// Decoding a reply payload into the caller's result.
#pragma once

#include <cstdint>
#include <span>

#include "nkm/wire/messages.h"
#include "nkmapi.h"

namespace nkm::client {

// The reply's status (0, or the negative code the server sent), or
// NKM_ERR_PROTOCOL when the payload is malformed. A failing reply may be cut
// short to its status alone.
template <class Reply>
int32_t DecodeReply(std::span<const uint8_t> payload, Reply& reply) {
  if (wire::DecodeWholePayload(payload, reply)) return reply.status;
  wire::StatusReply bare;
  if (wire::DecodeWholePayload(payload, bare) && bare.status < 0) return bare.status;
  return NKM_ERR_PROTOCOL;
}

}  // namespace nkm::client
