// nkm-crate-ctl: injects faults into a running nkm-crate-server and shows its
// state, through the server's own port with the control role.
#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/wire_client.h"
#include "nkm/cli/exit_codes.h"
#include "nkm/cli/usage.h"
#include "nkm/client/server_target.h"
#include "nkm/client/settings.h"
#include "nkm/wire/crate_facts.h"
#include "nkm/wire/messages.h"
#include "sim/control_command.h"

namespace {

using json = nlohmann::json;

// The exit codes of the three programs (nkm/cli/exit_codes.h), named for
// what they mean here.
// Refused by the server, or a request that cannot be made.
constexpr int kExitRefused = nkm::cli::kExitFailed;
// A command line, an argument or an environment value that nkm-crate-ctl refuses.
constexpr int kExitBadArgument = nkm::cli::kExitUsage;
constexpr int kExitNoServer = nkm::cli::kExitNoServer;

// Long enough for a status answer from a server under load or a sanitizer.
constexpr int kDefaultTimeoutMs = 5000;
// One hour: 60 * 60 * 1000.
constexpr int kMaxTimeoutMs = 3600000;

// What a fault applies to. No crate means every crate, and slot 0 means every slot; 0 cannot be
// typed in, since the option's range starts at 1.
struct TargetOptions {
  std::optional<std::string> crate;
  int slot = 0;
};

// A serial goes into the request's JSON text, which must be UTF-8, and the
// server takes 1 to wire::kSerialLength bytes.
CLI::Validator SerialValidator() {
  // CLI11 takes an empty string from a validator as acceptance and any other text as the error to
  // show.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // size() counts bytes, so a letter that takes two bytes in UTF-8 counts twice.
        if (text.empty() || text.size() > nkm::wire::kSerialLength) {
          return "a crate serial has 1 to " + std::to_string(nkm::wire::kSerialLength) +
                 " characters";
        }
        // dump() throws on text that is not valid UTF-8; its result is not needed, just the fact
        // that it succeeds.
        try {
          (void)json(text).dump();
        } catch (const json::exception&) {
          return "a crate serial must be UTF-8 text";
        }
        return {};
      },
      "SERIAL");
}

// "list_crates, open_crate, ... or stream_stop" from the wire's table of
// requests, in lines of at most 72 characters.
std::string OperationList() {
  std::vector<std::string_view> names;
  for (const nkm::wire::Request& request : nkm::wire::kRequests) {
    if (!request.fault_name.empty()) names.push_back(request.fault_name);
  }
  std::string text;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string word(names[i]);
    if (i + 2 < names.size()) word += ',';
    if (i + 2 == names.size()) word += " or";
    if (i > 0) {
      const bool fits = text.size() - line_start + 1 + word.size() <= 72;
      text += fits ? ' ' : '\n';
      if (!fits) line_start = text.size();
    }
    text += word;
  }
  return text;
}

void AddTarget(CLI::App& command, TargetOptions& target) {
  command
      .add_option("--crate", target.crate,
                  "crate serial the fault applies to (default: every crate)")
      ->check(SerialValidator());
  // needs() makes --slot without --crate a usage error. It looks the crate option up by name, so
  // --crate has to be added first.
  command
      .add_option("--slot", target.slot,
                  "slot 1 to " + std::to_string(nkm::wire::kSlotCount) +
                      " of that crate (default: every slot)")
      ->check(CLI::Range(1, static_cast<int>(nkm::wire::kSlotCount)))
      ->needs(command.get_option("--crate"));
}

// A key is written only when its option was given; a missing key leaves the fault unlimited in
// that respect.
void PutTarget(const TargetOptions& target, json& request) {
  if (target.crate) request["crate"] = *target.crate;
  if (target.slot != 0) request["slot"] = target.slot;
}

std::string AddressText(uint32_t address) {
  // The address is held in host byte order and inet_ntop wants network order. 0x7F000001 becomes
  // 127.0.0.1.
  in_addr binary{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &binary, text, sizeof text);
  return text;
}

// The forms NKM_SERVER_ADDRESS takes.
CLI::Validator ServerAddressCheck() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        if (nkm::client::ParseServerTarget(text)) return {};
        return text + " is not an IPv4 or IPv6 address nor a host name";
      },
      "ADDRESS");
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{
      "nkm-crate-ctl: fault injection and inspection of a running nkm-crate-server.\n\n"
      "Each subcommand sends one control request and prints the server's JSON answer; a\n"
      "refusal's reason goes to stderr. The exit code says how it went (below).\n\n"
      "A target (--crate, --slot) limits a fault to one crate or one slot; without one\n"
      "it applies everywhere. Faults with a count or an 'after' fire once they are due;\n"
      "the server logs a line each time one fires.\n\n"
      "The modules of a crate share a mark line: one whose mark source is 1 drives its\n"
      "marks to those of source 2, each on the word of the same instant of the crate's\n"
      "one clock. skew makes a module's second marks land late, unplug-marks cuts it off\n"
      "the line (plug-marks or clear puts it back): the faults a check of marks across\n"
      "modules must name.\n\n"
      "Examples:\n"
      "  nkm-crate-ctl status\n"
      "  nkm-crate-ctl drop-word --after 500 --crate NKM-0001 --slot 3\n"
      "  nkm-crate-ctl glitch --line 20 --after 100000 --crate NKM-0001 --slot 3\n"
      "  nkm-crate-ctl skew 5 --crate NKM-0001 --slot 4\n"
      "  nkm-crate-ctl skew 0 --crate NKM-0001 --slot 4\n"
      "  nkm-crate-ctl unplug-marks --crate NKM-0001 --slot 8\n"
      "  nkm-crate-ctl plug-marks --crate NKM-0001 --slot 8\n"
      "  nkm-crate-ctl clear",
      "nkm-crate-ctl"};
  app.require_subcommand(1);
  app.footer(nkm::cli::ExitCodesHelp());
  app.set_version_flag("--version", "nkm-crate-ctl " NKM_PROGRAM_VERSION);
  // Where the device libraries go by default, so that a fault reaches the
  // server the program uses; a bad variable stops the request unless an
  // option stands in for it.
  const nkm::client::ServerLocation location = nkm::client::ReadServerLocation();
  std::string address = location.host.empty() ? AddressText(location.address) : location.host;
  uint16_t port = location.port;
  int timeout_ms = kDefaultTimeoutMs;
  auto* address_option = app.add_option("--address", address,
                                        "server address (IPv4, IPv6 or a host name; default: "
                                        "NKM_SERVER_ADDRESS or " +
                                            AddressText(nkm::wire::kDefaultServerAddress) + ")")
                             ->check(ServerAddressCheck());
  auto* port_option = app.add_option("--port", port,
                                     "server port (default: NKM_SERVER_PORT or " +
                                         std::to_string(nkm::wire::kDefaultServerPort) + ")")
                          ->check(CLI::Range(1, 65535));
  app.add_option("--timeout", timeout_ms,
                 "time-out of the connection and of the request in ms, 1 to " +
                     std::to_string(kMaxTimeoutMs))
      ->capture_default_str()
      ->check(CLI::Range(1, kMaxTimeoutMs));

  json request;
  TargetOptions target;

  auto* status = app.add_subcommand("status", "print the layout, connected clients and faults");

  auto* fail = app.add_subcommand(
      "fail", "make an operation answer an error code, for its next COUNT calls or until clear");
  std::string operation;
  int32_t code = 0;
  uint32_t count = 0;
  constexpr int32_t kMaxFailCode = -1;
  fail->add_option("operation", operation, OperationList())->required();
  fail->add_option("code", code, "the negative result code to answer (e.g. -25)")
      ->required()
      ->check(CLI::Range(nkm::server::kMinFailCode, kMaxFailCode));
  auto* count_option =
      fail->add_option("--count", count,
                       "only the next COUNT calls, 1 or more (default: until clear)")
          ->check(CLI::Range(uint32_t{1}, std::numeric_limits<uint32_t>::max()));
  AddTarget(*fail, target);

  uint64_t after = 0;
  const auto add_after = [&after](CLI::App& command) {
    command
        .add_option("--after", after, "words from now (or from the next stream start), 0 to 2^48")
        ->check(CLI::Range(uint64_t{0}, nkm::server::kMaxAfterWords));
  };
  auto* drop = app.add_subcommand("drop-word", "drop one stream word (the counter goes on)");
  add_after(*drop);
  AddTarget(*drop, target);
  auto* corrupt =
      app.add_subcommand("corrupt-word", "flip a bit of one stream data word after its check");
  add_after(*corrupt);
  AddTarget(*corrupt, target);
  unsigned glitch_line = 0;
  auto* glitch = app.add_subcommand(
      "glitch", "flip one input line for one stream word (its check made from the flipped word)");
  glitch->add_option("--line", glitch_line, "the input line, 0 to 31")
      ->required()
      ->check(CLI::Range(0u, 31u));
  add_after(*glitch);
  AddTarget(*glitch, target);

  uint32_t stall_ms = 0;
  auto* stall = app.add_subcommand(
      "stall", "the stream sends nothing for MS milliseconds, then goes on without loss");
  stall->add_option("ms", stall_ms, "length of the stall, 1 to 600000 ms")
      ->required()
      ->check(CLI::Range(uint32_t{1}, nkm::server::kMaxStallMs));
  add_after(*stall);
  AddTarget(*stall, target);

  auto* disconnect = app.add_subcommand(
      "disconnect", "close the connections that hold the target's modules (all without one)");
  AddTarget(*disconnect, target);

  auto* hold = app.add_subcommand(
      "hold", "make the target's modules held by another client: opening answers " +
                  std::to_string(nkm::wire::status::kModuleBusy));
  AddTarget(*hold, target);

  std::string mark;
  auto* external = app.add_subcommand(
      "mark", "an external mark at the module input, counted where that source is external");
  external->add_option("kind", mark, "start or second")
      ->required()
      ->check(CLI::IsMember({"start", "second"}));
  AddTarget(*external, target);

  uint64_t skew_words = 0;
  auto* skew = app.add_subcommand(
      "skew", "the target's second marks land WORDS words late in its streams (0 ends it)");
  skew->add_option("words", skew_words, "words late, 0 to 2^48")
      ->required()
      ->check(CLI::Range(uint64_t{0}, nkm::server::kMaxSkewWords));
  AddTarget(*skew, target);

  auto* unplug = app.add_subcommand(
      "unplug-marks", "cut the target's modules off their crate's mark line, until plug-marks");
  AddTarget(*unplug, target);
  auto* plug = app.add_subcommand("plug-marks", "put the target's modules back on their mark line");
  AddTarget(*plug, target);

  auto* clear = app.add_subcommand("clear", "clear every fault");

  std::string raw;
  auto* send = app.add_subcommand("send", "send a control request written as JSON");
  send->add_option("json", raw, "the request, e.g. '{\"command\":\"status\"}'")->required();

  if (const std::optional<int> ended = nkm::cli::Parse(app, argc, argv)) return *ended;
  if (address_option->count() == 0 && !location.address_valid) {
    std::cerr << "nkm-crate-ctl: NKM_SERVER_ADDRESS is not an IPv4 or IPv6 address nor a host "
                 "name; give --address or mend the variable\n";
    return kExitBadArgument;
  }
  if (port_option->count() == 0 && !location.port_valid) {
    std::cerr << "nkm-crate-ctl: NKM_SERVER_PORT is not a port from 1 to 65535; give --port or "
                 "mend the variable\n";
    return kExitBadArgument;
  }

  if (status->parsed()) request = {{"command", "status"}};
  if (fail->parsed()) {
    request = {{"command", "fail"}, {"operation", operation}, {"code", code}};
    if (count_option->count() != 0) request["count"] = count;
  }
  if (drop->parsed()) request = {{"command", "drop_word"}, {"after", after}};
  if (corrupt->parsed()) request = {{"command", "corrupt_word"}, {"after", after}};
  if (glitch->parsed()) {
    request = {{"command", "glitch"}, {"line", glitch_line}, {"after", after}};
  }
  if (stall->parsed()) request = {{"command", "stall"}, {"ms", stall_ms}, {"after", after}};
  if (disconnect->parsed()) request = {{"command", "disconnect"}};
  if (hold->parsed()) request = {{"command", "hold"}};
  if (external->parsed()) request = {{"command", "external_mark"}, {"mark", mark}};
  if (skew->parsed()) request = {{"command", "skew"}, {"words", skew_words}};
  if (unplug->parsed()) request = {{"command", "unplug_marks"}};
  if (plug->parsed()) request = {{"command", "plug_marks"}};
  if (clear->parsed()) request = {{"command", "clear"}};
  if (!request.is_null()) PutTarget(target, request);

  nkm::wire::ControlRequest control;
  try {
    control.json = send->parsed() ? raw : request.dump();
  } catch (const json::exception& e) {
    // The validators keep every text that goes into the request UTF-8; this
    // is the last guard, not an expected path.
    std::cerr << "nkm-crate-ctl: the request cannot be written as JSON: " << e.what() << "\n";
    return kExitBadArgument;
  }
  if (control.json.size() > nkm::wire::kMaxControlText) {
    std::cerr << "nkm-crate-ctl: the request is larger than 64 KiB\n";
    return kExitBadArgument;
  }

  nkm::ctl::WireClient client;
  std::string error;
  nkm::ctl::ReceivedFrame reply;
  if (!client.ConnectAs(nkm::wire::ClientRole::kControl, address, port, timeout_ms, error) ||
      !client.Request(nkm::wire::MessageType::kControl, control, reply, timeout_ms)) {
    // Bracketed as the server's start-up line writes it, so the port does not
    // read as one more group of an IPv6 address.
    in6_addr ipv6{};
    const bool bare_ipv6 = ::inet_pton(AF_INET6, address.c_str(), &ipv6) == 1;
    std::cerr << "nkm-crate-ctl: no answer from " << (bare_ipv6 ? "[" + address + "]" : address)
              << ":" << port << (error.empty() ? "" : ": " + error) << "\n";
    return kExitNoServer;
  }
  nkm::wire::ControlReply answer;
  if (!nkm::wire::DecodeWholePayload(reply.payload, answer)) {
    const std::optional<int32_t> refusal = nkm::ctl::ReplyStatus(reply);
    if (refusal) {
      std::cerr << "nkm-crate-ctl: the server refused the request with status " << *refusal << "\n";
    } else {
      std::cerr << "nkm-crate-ctl: the server's answer has no status\n";
    }
    return kExitRefused;
  }
  const json body = json::parse(answer.json, nullptr, false);
  if (answer.status != 0) {
    std::cerr << "nkm-crate-ctl: refused (" << answer.status << "): "
              << (body.is_object() && body.contains("error") && body["error"].is_string()
                      ? body["error"].get<std::string>()
                      : answer.json)
              << "\n";
    return kExitRefused;
  }
  std::cout << (body.is_discarded() ? answer.json : body.dump(2)) << "\n";
  return 0;
} catch (const std::exception& e) {
  // A request that cannot be encoded (a text that is not UTF-8, for one) ends here, not in abort.
  std::cerr << "nkm-crate-ctl: " << e.what() << "\n";
  return kExitRefused;
}
