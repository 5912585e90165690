// nkm-crate-server: the simulated crate system's server.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/allow_list.h"
#include "net/block_heap.h"
#include "net/descriptor_limit.h"
#include "net/port_file.h"
#include "net/server.h"
#include "nkm/cli/exit_codes.h"
#include "nkm/cli/usage.h"
#include "nkm/wire/crate_facts.h"
#include "nkm/wire/frame.h"
#include "nkm/wire/messages.h"
#include "sim/layout.h"
#include "sim/log.h"
#include "sim/simulation.h"

// Start-up runs in a fixed order: parse the options, check layout, address and networks, prepare
// the port file, listen, announce, then serve until a signal stops io. A bad layout, address or
// network ends with kExitUsage before a Server exists; a port file or address that cannot be used
// ends with kExitFailed. The body is a function try block, so an exception that leaves it reaches
// the handler at the end after the local objects are destroyed.
int main(int argc, char** argv) try {
  // Before any thread: the heap the stream blocks come from.
  nkm::server::KeepBlocksInTheHeap();
  CLI::App app{
      "nkm-crate-server: simulates crates of the NKM crate system and their NKM7 modules for the\n"
      "device libraries (libnkmapi, libnkm7api).\n\n"
      "Without options it serves a built-in demo layout on 127.0.0.1:7707. It prints one line\n"
      "\"listening on ADDRESS:PORT\" on stdout once it accepts clients, and logs each connect,\n"
      "disconnect, fired fault and closed misbehaving client on stderr. SIGINT or SIGTERM\n"
      "ends it with exit code 0. Faults are injected at run time with nkm-crate-ctl.\n\n"
      "Finding the server: a script that starts it with --port 0 gives --port-file too and\n"
      "reads the port from that file once it is there; the start-up line is for people.\n\n"
      "Limits: at start-up the server raises its soft limit of open descriptors to the hard\n"
      "one (ulimit -Hn), which bounds how many clients it holds. A client that has not said\n"
      "Hello within --hello-timeout is closed, and so is one whose frame, once started, is\n"
      "not complete within --frame-timeout, or whose unfinished frame would take the bytes\n"
      "held for unfinished frames of all clients past --max-buffered-bytes. More than\n"
      "--max-connections-per-peer connections from one address are closed as soon as\n"
      "accepted. Each is logged once. While accept fails (no descriptor free) the server\n"
      "logs it once, then its count at most once a minute and when it works again.\n\n"
      "Stream memory: each stream may queue a fifth of a second of itself (8 MiB at the\n"
      "least) for a client that falls behind; past that its words are skipped and the\n"
      "client's data check fails. All streams together hold at most --max-stream-bytes\n"
      "(512 MiB, which a host of 2 GB survives whatever the clients do), never more: a\n"
      "stream whose client reads keeps room for what its rate needs (a tenth of a second\n"
      "of it), the others share the rest, and one holding more than its share drops its\n"
      "own queued blocks, logged once: a client that keeps up loses nothing. The log\n"
      "names the most they held. Memory freed by clients that leave goes back to the\n"
      "system within seconds.\n\n"
      "Threads: --threads of them serve every client, each connection on one at a time, so\n"
      "each stream gets a core of its own while there are cores (one per core by default).\n\n"
      "Who may connect: on loopback (the default) this host's clients only. A --listen\n"
      "address that other hosts reach needs --allow with the client networks that may\n"
      "connect; the server takes those and this host's clients over loopback, and closes\n"
      "anyone else as soon as accepted with a log line naming the address. Control\n"
      "connections (nkm-crate-ctl) are taken from loopback only, whatever --allow says.\n"
      "The start-up line says who may connect.\n\n"
      "Examples:\n"
      "  nkm-crate-server --port 0\n"
      "  nkm-crate-server --port 0 --port-file server.port\n"
      "  nkm-crate-server --listen 0.0.0.0 --allow 10.1.0.0/16,192.168.7.20\n"
      "  nkm-crate-server --listen :: --allow 10.1.0.0/16 --allow fd00:1::/64",
      "nkm-crate-server"};
  app.footer(nkm::cli::ExitCodesHelp());
  std::string config_path;
  std::string listen_address = asio::ip::address_v4(nkm::wire::kDefaultServerAddress).to_string();
  uint16_t port = nkm::wire::kDefaultServerPort;
  bool unthrottled = false;
  app.add_option("--config", config_path,
                 "JSON layout: crates, each slot's module code, each NKM7's port pattern, and\n"
                 "faults present from the start (see docs/protocol.md). Without it the demo\n"
                 "layout is served.")
      ->check(CLI::ExistingFile);
  app.add_option("--listen", listen_address,
                 "address to listen on; the default 127.0.0.1 takes clients from this host only,\n"
                 "another address needs --allow")
      ->capture_default_str();
  std::vector<std::string> allow_texts;
  app.add_option("--allow", allow_texts,
                 "client network that may connect when --listen is not loopback: ADDRESS/BITS\n"
                 "(10.1.0.0/16, fd00:1::/64) or one ADDRESS; repeat the option or separate\n"
                 "networks with commas. 0.0.0.0/0 and ::/0 take anyone")
      ->type_name("CIDR")
      ->delimiter(',');
  app.add_option("--port", port, "TCP port; 0 picks a free one (see --port-file)")
      ->capture_default_str();
  std::string port_file_path;
  app.add_option("--port-file", port_file_path,
                 "once the server accepts clients and has printed its start-up line, write the\n"
                 "port it listens on (decimal, then a newline) to PATH: written beside it and\n"
                 "renamed, so a reader sees the whole file or none; removed when the server\n"
                 "ends on SIGINT or SIGTERM, unless another server has put its own there since")
      ->type_name("PATH")
      // An empty path would mean no file at all, which a script waiting for
      // the file would not learn of until its wait ran out.
      ->check(CLI::Validator(
          [](const std::string& text) {
            // CLI11 takes an empty result as accepted and other text as the reason for refusal, so
            // an empty path must return a message.
            return text.empty() ? std::string("the path is empty") : std::string();
          },
          "PATH"));
  app.add_flag("--unthrottled", unthrottled,
               "benchmark mode: every stream sends as fast as its client reads, whatever its\n"
               "configured rate");
  nkm::server::ConnectionLimits limits;
  // The options read plain numbers, so the two timeouts go through these copies, which start from
  // the defaults and are written back to limits after parsing. The byte and connection limits are
  // bound to limits directly.
  int64_t hello_timeout_ms = limits.hello_timeout.count();
  int64_t frame_timeout_ms = limits.frame_timeout.count();
  app.add_option("--hello-timeout", hello_timeout_ms,
                 "ms a new connection may take to say Hello before it is closed")
      ->type_name("MS")
      ->check(CLI::Range(int64_t{1}, int64_t{3600000}))
      ->capture_default_str();
  app.add_option("--frame-timeout", frame_timeout_ms,
                 "ms a frame may take from its first byte to its last before the client is\n"
                 "closed")
      ->type_name("MS")
      ->check(CLI::Range(int64_t{1}, int64_t{3600000}))
      ->capture_default_str();
  // The lower bound is one largest frame: under a smaller limit a client sending such a frame
  // could be closed before it was complete, even with nobody else connected. The upper bound is
  // 2^40 bytes.
  app.add_option("--max-buffered-bytes", limits.max_buffered_bytes,
                 "bytes of unfinished frames all clients together may make the server hold;\n"
                 "at least one largest frame (1048588)")
      ->type_name("BYTES")
      ->check(CLI::Range(std::size_t{nkm::wire::kHeaderSize + nkm::wire::kMaxPayload},
                         std::size_t{1} << 40))
      ->capture_default_str();
  // The lower bound equals kBlockFrameBytes in the budget rules. With less, HasRoomInBudget would
  // refuse a largest block even while nothing is held, since AdmissionLimit never exceeds the
  // budget.
  app.add_option("--max-stream-bytes", limits.max_stream_bytes,
                 "bytes of stream blocks all clients together may make the server hold, queued\n"
                 "for them or kept for reuse; at least one largest block (262168)")
      ->type_name("BYTES")
      ->check(CLI::Range(std::size_t{nkm::wire::kHeaderSize} +
                             nkm::wire::StreamBlockPayloadLength(nkm::wire::kMaxStreamBlockWords),
                         std::size_t{1} << 40))
      ->capture_default_str();
  app.add_option("--max-connections-per-peer", limits.max_connections_per_peer,
                 "connections one address may have open at once")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24))
      ->capture_default_str();
  // hardware_concurrency may return 0 when the count is unknown; at least 1 is needed because the
  // main thread itself counts as one.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  app.add_option("--threads", threads, "threads serving the clients (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  app.set_version_flag("--version", "nkm-crate-server " NKM_PROGRAM_VERSION);
  if (const std::optional<int> ended = nkm::cli::Parse(app, argc, argv)) return *ended;
  limits.hello_timeout = std::chrono::milliseconds(hello_timeout_ms);
  limits.frame_timeout = std::chrono::milliseconds(frame_timeout_ms);

  nkm::server::Layout layout;
  if (config_path.empty()) {
    layout = nkm::server::DemoLayout();
  } else {
    auto loaded = nkm::server::LoadLayoutFile(config_path);
    if (!loaded.ok) {
      std::cerr << "nkm-crate-server: bad layout: " << loaded.error << "\n";
      return nkm::cli::kExitUsage;
    }
    layout = std::move(loaded.layout);
  }

  std::error_code error;
  // With an error_code this overload reports bad text instead of throwing. It reads numeric
  // addresses only, so a name such as localhost is refused below.
  const auto address = asio::ip::make_address(listen_address, error);
  if (error) {
    std::cerr << "nkm-crate-server: --listen " << listen_address << " is not an IP address\n";
    return nkm::cli::kExitUsage;
  }
  // Loopback is reached from this host alone, so nothing is checked there.
  const bool this_host_only = address.is_loopback();
  if (this_host_only && !allow_texts.empty()) {
    std::cerr << "nkm-crate-server: --allow is for a --listen address that other hosts reach; on "
              << listen_address << " only this host's clients connect\n";
    return nkm::cli::kExitUsage;
  }
  if (!this_host_only && allow_texts.empty()) {
    std::cerr << "nkm-crate-server: --listen " << listen_address
              << " is reached from other hosts: name the client networks that may connect with\n"
                 "--allow (for instance --allow 10.1.0.0/16; 0.0.0.0/0 and ::/0 take anyone)\n";
    return nkm::cli::kExitUsage;
  }
  std::vector<nkm::server::ClientNetwork> networks;
  for (const std::string& text : allow_texts) {
    // The first text that does not parse ends the start-up, so the server never runs with part of
    // the list. The error text is read only when network is unset.
    nkm::server::ParsedNetwork parsed = nkm::server::ParseClientNetwork(text);
    if (!parsed.network) {
      std::cerr << "nkm-crate-server: --allow " << parsed.error << "\n";
      return nkm::cli::kExitUsage;
    }
    networks.push_back(*parsed.network);
  }
  const nkm::server::AllowList allowed(std::move(networks));
  // An empty string means no objection; other text completes the message and ends the start-up. On
  // loopback the list is empty here, as --allow was refused above.
  if (const std::string never = allowed.NeverReached(address); !never.empty()) {
    std::cerr << "nkm-crate-server: --allow " << never << "\n";
    return nkm::cli::kExitUsage;
  }

  // The port file goes through three steps: Prepare before the server listens, so that a failure
  // there ends the program before any client connects; Publish once the port is known; Withdraw
  // after the server has stopped. Without --port-file the pointer stays null and the steps are
  // skipped.
  std::unique_ptr<nkm::server::PortFile> port_file;
  if (!port_file_path.empty()) {
    std::string port_file_error;
    port_file = nkm::server::PortFile::Prepare(port_file_path, port_file_error);
    if (!port_file) {
      std::cerr << "nkm-crate-server: --port-file " << port_file_error << "\n";
      return nkm::cli::kExitFailed;
    }
  }

  const nkm::server::DescriptorLimit descriptors = nkm::server::RaiseDescriptorLimit();
  // The count is only a hint to asio: the threads that call run() further down do the work, and
  // there may be fewer. These locals are destroyed in reverse order, so the server goes before the
  // simulation, log and io it was built on.
  asio::io_context io(static_cast<int>(threads));
  nkm::server::Log log;
  nkm::server::Simulation simulation(io, layout, log, unthrottled);
  std::unique_ptr<nkm::server::Server> server;
  try {
    server = std::make_unique<nkm::server::Server>(io, simulation,
                                                   asio::ip::tcp::endpoint(address, port), limits);
  } catch (const std::system_error& e) {
    std::cerr << "nkm-crate-server: cannot listen on " << listen_address << ":" << port << ": "
              << e.code().message() << "\n";
    return nkm::cli::kExitFailed;
  }
  // Set before Start, so that no client is accepted while the list is still unset. On loopback it
  // is not set at all.
  if (!this_host_only) server->set_allow_list(allowed);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The wait is registered before Start, but its handler runs only on a thread inside io.run(), so
  // a signal that arrives during the rest of start-up takes effect once serving begins.
  signals.async_wait([&](const std::error_code& signal_error, int signal_number) {
    if (signal_error) return;
    log.Line("stopping on signal " + std::to_string(signal_number));
    // The connections end once no thread serves them any more.
    io.stop();
  });

  server->Start();
  // With --port 0 the variable port stays 0; the number the system chose is known only from the
  // bound endpoint, so the start-up line and the port file use that.
  const auto bound = server->local_endpoint();
  std::size_t modules = 0;
  for (const auto& crate : simulation.crates()) {
    for (const auto& module : crate->modules) modules += module ? 1 : 0;
  }
  // An IPv6 address contains colons itself, so it is bracketed to set off the port: [::1]:7707.
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
  const std::string who = this_host_only ? "this host only" : "clients from " + allowed.Describe();
  std::printf("nkm-crate-server listening on %s:%u (%s), %zu crates, %zu NKM7 modules%s\n",
              host.c_str(), static_cast<unsigned>(bound.port()), who.c_str(),
              simulation.crates().size(), modules, unthrottled ? ", streams unthrottled" : "");
  // Stdout that is a pipe or a file is usually fully buffered; without the flush a reader might
  // not see the line while the server runs.
  std::fflush(stdout);
  if (port_file) {
    std::string port_file_error;
    // Publishing comes after Start and the printed line, as the option's help promises. No pool
    // thread exists yet, so a failure can return directly with nothing to join.
    if (!port_file->Publish(bound.port(), port_file_error)) {
      std::cerr << "nkm-crate-server: --port-file " << port_file_error << "\n";
      return nkm::cli::kExitFailed;
    }
  }
  log.Line("descriptor limit " + std::to_string(descriptors.now) +
           (descriptors.now != descriptors.before
                ? " (raised from " + std::to_string(descriptors.before) + ")"
                : std::string()));

  // Connections catch what their own handlers throw; this is for the rest
  // (a module's timer, say), which must not end every client either.
  const auto serve = [&] {
    for (;;) {
      try {
        // run() returns normally after io.stop(), or when no work is left, and that ends the loop.
        // After an exception asio allows calling it again without restart().
        io.run();
        return;
      } catch (const std::exception& e) {
        log.Line(std::string("internal error outside any client, serving on: ") + e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  // Reserved up front so that the vector need not grow, and cannot fail in growing, once threads
  // are running: destroying a joinable std::thread terminates the program.
  pool.reserve(threads);
  // Counting starts at 1 because the main thread serves too: --threads 4 starts three more. If the
  // start fails at i = 2, one pool thread and the main thread remain, which is the 2 the log line
  // reports.
  for (unsigned i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(serve);
    } catch (const std::system_error& e) {
      // A limit on processes: the clients are better served on the threads
      // there are than by a server that ends (and the started ones cannot be
      // left unjoined).
      log.Line("serving on " + std::to_string(i) + " of the " + std::to_string(threads) +
               " threads asked for: " + e.what());
      break;
    }
  }
  serve();
  // The pool threads are joined before Stop, so none of them still runs a handler while the server
  // is taken down.
  for (std::thread& thread : pool) thread.join();
  server->Stop();
  if (port_file) port_file->Withdraw();
  return nkm::cli::kExitOk;
} catch (const std::exception& e) {
  // Set-up that fails ends with the reason and a status rather than in abort,
  // which would say nothing.
  std::cerr << "nkm-crate-server: " << e.what() << "\n";
  return nkm::cli::kExitFailed;
}
