// The protocol's requests, listed once. Each row gives the request's type on
// the wire, its name (MessageType::k<Name>, and the name in docs/protocol.md),
// the role whose connections may send it (none for Hello, which opens every
// connection), whether its payload is empty, and the name the control's
// `fail` command gives it ("" for a request no fault can be injected into).
// The message types, the table of requests (messages.h), the server's fault
// names and its handlers all follow from this list; a new request is a new row
// and a handler in the server's session.
#pragma once

// X(type, Name, role, payload, fault name)
#define NKM_WIRE_REQUESTS(X)                                                       \
  X(0x01, Hello, std::nullopt, kFields, "")                                        \
  X(0x02, ListCrates, ClientRole::kCrateClient, kEmpty, "list_crates")             \
  X(0x03, OpenCrate, ClientRole::kCrateClient, kFields, "open_crate")              \
  X(0x04, GetCrateModules, ClientRole::kCrateClient, kEmpty, "get_crate_modules")  \
  X(0x10, ModuleOpen, ClientRole::kModuleClient, kFields, "module_open")           \
  X(0x11, ModuleClose, ClientRole::kModuleClient, kEmpty, "module_close")          \
  X(0x12, Config, ClientRole::kModuleClient, kFields, "config")                    \
  X(0x13, MakeStartMark, ClientRole::kModuleClient, kEmpty, "make_start_mark")     \
  X(0x14, StartSecondMark, ClientRole::kModuleClient, kEmpty, "start_second_mark") \
  X(0x15, StopSecondMark, ClientRole::kModuleClient, kEmpty, "stop_second_mark")   \
  X(0x16, ReadPort, ClientRole::kModuleClient, kEmpty, "read_port")                \
  X(0x17, StreamStart, ClientRole::kModuleClient, kEmpty, "stream_start")          \
  X(0x18, StreamStop, ClientRole::kModuleClient, kEmpty, "stream_stop")            \
  X(0x30, Control, ClientRole::kControl, kFields, "")
