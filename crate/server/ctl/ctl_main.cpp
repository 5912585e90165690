// nkm-crate-ctl: injects faults into a running nkm-crate-server and shows its
// state, through the server's own port with the control role.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ctl/wire_client.h"
#include "nkmapi.h"

namespace {

using json = nlohmann::json;

struct TargetOptions {
  std::string crate;
  int slot = 0;
};

void AddTarget(CLI::App& command, TargetOptions& target) {
  command.add_option("--crate", target.crate,
                     "crate serial the fault applies to (default: every crate)");
  command.add_option("--slot", target.slot, "slot 1 to 16 of that crate (default: every slot)")
      ->check(CLI::Range(1, 16))
      ->needs(command.get_option("--crate"));
}

void PutTarget(const TargetOptions& target, json& request) {
  if (!target.crate.empty()) request["crate"] = target.crate;
  if (target.slot != 0) request["slot"] = target.slot;
}

uint16_t DefaultPort() {
  const char* text = std::getenv("NKM_SERVER_PORT");
  if (text == nullptr) return NKM_DEFAULT_SERVER_PORT;
  const long port = std::strtol(text, nullptr, 10);
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : NKM_DEFAULT_SERVER_PORT;
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{
      "nkm-crate-ctl: fault injection and inspection of a running nkm-crate-server.\n\n"
      "Each subcommand sends one control request and prints the server's JSON answer.\n"
      "Exit code 0 when the server accepted it, 1 when it refused it (the reason goes to\n"
      "stderr), 3 when the server cannot be reached.\n\n"
      "A target (--crate, --slot) limits a fault to one crate or one slot; without one\n"
      "it applies everywhere. Faults with a count or an 'after' fire once they are due;\n"
      "the server logs a line each time one fires."};
  app.require_subcommand(1);
  std::string address = "127.0.0.1";
  uint16_t port = DefaultPort();
  int timeout_ms = 5000;
  app.add_option("--address", address, "server address (IPv4)")->capture_default_str();
  app.add_option("--port", port, "server port (default: NKM_SERVER_PORT or 7707)")
      ->capture_default_str();
  app.add_option("--timeout", timeout_ms, "time-out of the request in ms")->capture_default_str();

  json request;
  TargetOptions target;

  auto* status = app.add_subcommand("status", "print the layout, connected clients and faults");

  auto* fail = app.add_subcommand(
      "fail", "make an operation answer an error code, for its next COUNT calls or until clear");
  std::string operation;
  int32_t code = 0;
  uint32_t count = 0;
  fail->add_option("operation", operation,
                   "list_crates, open_crate, get_crate_modules, module_open, module_close,\n"
                   "config, make_start_mark, start_second_mark, stop_second_mark, read_port,\n"
                   "stream_start or stream_stop")
      ->required();
  fail->add_option("code", code, "the negative result code to answer (e.g. -25)")->required();
  fail->add_option("--count", count, "only the next COUNT calls (default: until clear)");
  AddTarget(*fail, target);

  uint64_t after = 0;
  auto* drop = app.add_subcommand("drop-word", "drop one stream word (the counter goes on)");
  drop->add_option("--after", after, "words from now (or from the next stream start)");
  AddTarget(*drop, target);
  auto* corrupt =
      app.add_subcommand("corrupt-word", "flip a bit of one stream data word after its check");
  corrupt->add_option("--after", after, "words from now (or from the next stream start)");
  AddTarget(*corrupt, target);

  uint32_t stall_ms = 0;
  auto* stall = app.add_subcommand(
      "stall", "the stream sends nothing for MS milliseconds, then goes on without loss");
  stall->add_option("ms", stall_ms, "length of the stall, 1 to 600000 ms")->required();
  stall->add_option("--after", after, "words from now (or from the next stream start)");
  AddTarget(*stall, target);

  auto* disconnect = app.add_subcommand(
      "disconnect", "close the connections that hold the target's modules (all without one)");
  AddTarget(*disconnect, target);

  auto* hold = app.add_subcommand(
      "hold", "make the target's modules held by another client: opening answers -10");
  AddTarget(*hold, target);

  std::string mark;
  auto* external = app.add_subcommand(
      "mark", "an external mark at the module input, counted where that source is external");
  external->add_option("kind", mark, "start or second")
      ->required()
      ->check(CLI::IsMember({"start", "second"}));
  AddTarget(*external, target);

  auto* clear = app.add_subcommand("clear", "clear every fault");

  std::string raw;
  auto* send = app.add_subcommand("send", "send a control request written as JSON");
  send->add_option("json", raw, "the request, e.g. '{\"command\":\"status\"}'")->required();

  CLI11_PARSE(app, argc, argv);

  if (status->parsed()) request = {{"command", "status"}};
  if (fail->parsed()) {
    request = {{"command", "fail"}, {"operation", operation}, {"code", code}};
    if (count != 0) request["count"] = count;
  }
  if (drop->parsed()) request = {{"command", "drop_word"}, {"after", after}};
  if (corrupt->parsed()) request = {{"command", "corrupt_word"}, {"after", after}};
  if (stall->parsed()) request = {{"command", "stall"}, {"ms", stall_ms}, {"after", after}};
  if (disconnect->parsed()) request = {{"command", "disconnect"}};
  if (hold->parsed()) request = {{"command", "hold"}};
  if (external->parsed()) request = {{"command", "external_mark"}, {"mark", mark}};
  if (clear->parsed()) request = {{"command", "clear"}};
  if (!request.is_null()) PutTarget(target, request);

  nkm::wire::ControlRequest control;
  control.json = send->parsed() ? raw : request.dump();
  if (control.json.size() > nkm::wire::kMaxControlText) {
    std::cerr << "nkm-crate-ctl: the request is larger than 64 KiB\n";
    return 1;
  }

  nkm::wire::WireClient client;
  std::string error;
  nkm::wire::ReceivedFrame reply;
  if (!client.ConnectAs(nkm::wire::ClientRole::kControl, address, port, timeout_ms, error) ||
      !client.Request(nkm::wire::MessageType::kControl, control, reply, timeout_ms)) {
    std::cerr << "nkm-crate-ctl: no answer from " << address << ":" << port
              << (error.empty() ? "" : ": " + error) << "\n";
    return 3;
  }
  nkm::wire::ControlReply answer;
  if (!nkm::wire::DecodeWholePayload(reply.payload, answer)) {
    std::cerr << "nkm-crate-ctl: the server refused the request with status "
              << nkm::wire::ReplyStatus(reply) << "\n";
    return 1;
  }
  const json body = json::parse(answer.json, nullptr, false);
  if (answer.status != 0) {
    std::cerr << "nkm-crate-ctl: refused (" << answer.status << "): "
              << (body.is_object() && body.contains("error") ? body["error"].dump() : answer.json)
              << "\n";
    return 1;
  }
  std::cout << (body.is_discarded() ? answer.json : body.dump(2)) << "\n";
  return 0;
} catch (const std::exception& e) {
  // A request that cannot be encoded (a text that is not UTF-8, for one) ends here, not in abort.
  std::cerr << "nkm-crate-ctl: " << e.what() << "\n";
  return 1;
}
