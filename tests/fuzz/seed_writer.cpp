// Writes the seed corpora of the fuzz targets into DIR/<target>/: valid frames,
// request sequences and JSON texts that walk each decoder's main roads, so the
// fuzzer starts from inputs that get past the first checks.
//   fuzz_seed_writer DIR
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nkm/wire/messages.h"
#include "nkm/wire/stream_word.h"

namespace {

using namespace nkm::wire;
using Bytes = std::vector<uint8_t>;

// Set once by main before the first seed is written; Write puts a directory per target below it.
std::filesystem::path root;

// Creates root/target when it is not there yet and writes the bytes as one file. An existing seed
// of the same name is overwritten, so two seeds of one target must not share a name; files under
// other names stay as they are.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const auto dir = root / target;
  std::filesystem::create_directories(dir);
  // Binary mode keeps a 0x0A byte inside a frame from being translated on platforms that rewrite
  // line ends.
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The characters go out as they are, with no terminating zero and no newline added, so the file's
// size is the text's length.
void WriteText(const std::string& target, const std::string& name, const std::string& text) {
  Write(target, name, Bytes(text.begin(), text.end()));
}

// Serial has a fixed size and the tail after a shorter text stays zero. The copy does not check
// the length, so the text must fit; the longest used here, NKM-LONG-SERIAL1, has 16 characters.
Serial SerialOf(const std::string& text) {
  Serial serial{};
  std::copy(text.begin(), text.end(), serial.begin());
  return serial;
}

// A stream block of `count` words from stream position `first`, as the
// server sends them: consecutive, a gap only ever between two blocks.
Bytes Block(uint64_t first, uint32_t count) {
  // The data and mark words are built in step, one of each per position, so both vectors hold
  // count entries when they are encoded. Block(100, 200) covers positions 100 to 299, and a seed
  // makes a gap or an overlap by its choice of first.
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
  for (uint64_t position = first; data.size() < count; ++position) {
    // The position stays 64 bits wide in the block, while the words are derived from its low 32
    // bits. The data word follows from the position alone: position 5 gives 5 * 3 + 0x1000 =
    // 0x100F.
    const auto counter = static_cast<uint32_t>(position);
    const uint32_t word = counter * 3u + 0x1000u;
    data.push_back(word);
    // The start flag goes on the first word of each block, not only at position 0: Block(18, 300)
    // carries it at 18.
    marks.push_back(MakeMarkWord(word, counter, position == first ? kMarkStartFlag : 0));
  }
  Bytes frame;
  EncodeStreamBlock(first, data, marks, frame);
  return frame;
}

// Concatenates without separators. This lets the one-byte selector that a library target reads
// first stand in front of whole frames.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One whole frame per file, with no selector byte or record header around it. A reply repeats the
// id of its request, as hello and hello_reply both carry 1, while the marks push, which answers
// nothing, carries 0.
void WireSeeds() {
  const std::string t = "wire_frame_fuzz";
  Write(t, "hello",
        MakeFrame(MessageType::kHello, 1, HelloRequest{1, 1, ClientRole::kModuleClient}));
  Write(t, "hello_reply", MakeFrame(ReplyTo(MessageType::kHello), 1, HelloReply{}));
  Write(t, "list_crates", MakeFrame(MessageType::kListCrates, 2, EmptyRequest{}));
  Write(t, "list_crates_reply",
        MakeFrame(ReplyTo(MessageType::kListCrates), 2,
                  ListCratesReply{0, {SerialOf("NKM-0001"), SerialOf("NKM-LONG-SERIAL1")}}));
  Write(t, "open_crate",
        MakeFrame(MessageType::kOpenCrate, 3, OpenCrateRequest{SerialOf("NKM-0001")}));
  CrateModulesReply modules;
  modules.codes[2] = 0x0707;
  modules.codes[0] = 0x0101;
  Write(t, "crate_modules_reply", MakeFrame(ReplyTo(MessageType::kGetCrateModules), 4, modules));
  Write(t, "module_open",
        MakeFrame(MessageType::kModuleOpen, 2, ModuleOpenRequest{SerialOf("NKM-0001"), 3}));
  Write(t, "config", MakeFrame(MessageType::kConfig, 3, ConfigRequest{200000.0, 1, 2}));
  Write(t, "config_reply", MakeFrame(ReplyTo(MessageType::kConfig), 3, ConfigReply{0, 200000.0}));
  Write(t, "read_port_reply",
        MakeFrame(ReplyTo(MessageType::kReadPort), 4, ReadPortReply{0, 0x12345678}));
  Write(t, "control",
        MakeFrame(MessageType::kControl, 2, ControlRequest{R"({"command":"status"})"}));
  Write(t, "control_reply",
        MakeFrame(ReplyTo(MessageType::kControl), 2, ControlReply{0, R"({"ok":true})"}));
  Write(t, "marks", MakeFrame(MessageType::kMarks, 0, MarksPush{0x00030001}));
  Write(t, "stream_block", Block(0, 8));
  // A refusal has the reply type of its request but only a status as payload, so this frame is
  // shorter than read_port_reply of the same type and id. A decoder has to accept both forms.
  Write(t, "bare_error", MakeFrame(ReplyTo(MessageType::kReadPort), 4, StatusReply{-25}));
}

// One record of the session target: [u8 session][u16 length][bytes].
void Record(Bytes& out, uint8_t session, const Bytes& bytes) {
  // The length goes low byte first: 300 bytes, 0x012C, are written as 0x2C, 0x01. Only 16 bits are
  // kept, so a record must not exceed 65535 bytes, or the reader of the file would lose its place.
  // Empty bytes give a record of just these three header bytes.
  out.push_back(session);
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Uses id 1, so the requests that follow in a session count from 2.
Bytes Hello(ClientRole role) {
  return MakeFrame(MessageType::kHello, 1, HelloRequest{1, 1, role});
}

// A request without fields is still a complete frame with type and id, unlike the bare Bytes{}
// that SessionSeeds also records.
Bytes Empty(MessageType type, uint32_t id) {
  return MakeFrame(type, id, EmptyRequest{});
}

// The JSON text is framed unchecked, so malformed text would reach the server's own parser.
Bytes Control(uint32_t id, const std::string& json) {
  return MakeFrame(MessageType::kControl, id, ControlRequest{json});
}

// The serial is subject to the length limit of SerialOf; the slot goes in unchecked.
Bytes ModuleOpen(uint32_t id, const std::string& serial, uint8_t slot) {
  return MakeFrame(MessageType::kModuleOpen, id, ModuleOpenRequest{SerialOf(serial), slot});
}

// Each seed is a run of records in the order they are to be played. Request ids count separately
// in each session, and a session begins with its hello, since that fixes the role the later
// requests are judged by.
void SessionSeeds() {
  const std::string t = "server_session_fuzz";
  Bytes crate;
  Record(crate, 0, Hello(ClientRole::kCrateClient));
  Record(crate, 0, Empty(MessageType::kListCrates, 2));
  Record(crate, 0, MakeFrame(MessageType::kOpenCrate, 3, OpenCrateRequest{SerialOf("NKM-0002")}));
  Record(crate, 0, Empty(MessageType::kGetCrateModules, 4));
  Write(t, "crate_client", crate);

  Bytes module;
  Record(module, 0, Hello(ClientRole::kModuleClient));
  Record(module, 0, ModuleOpen(2, "NKM-0001", 3));
  Record(module, 0, MakeFrame(MessageType::kConfig, 3, ConfigRequest{100000.0, 0, 1}));
  Record(module, 0, Empty(MessageType::kReadPort, 4));
  Record(module, 0, Empty(MessageType::kMakeStartMark, 5));
  Record(module, 0, Empty(MessageType::kStartSecondMark, 6));
  Record(module, 0, Empty(MessageType::kStreamStart, 7));
  // A record of length zero between stream start and stop. It is no request, so it uses up no id
  // and the stop goes on with 8.
  Record(module, 0, Bytes{});
  Record(module, 0, Empty(MessageType::kStreamStop, 8));
  Record(module, 0, Empty(MessageType::kStopSecondMark, 9));
  Record(module, 0, Empty(MessageType::kModuleClose, 10));
  Write(t, "module_client", module);

  // Session 1 is the control connection and arms its faults before session 0 says hello. The
  // faults then meet a matching request: the hold names the crate and slot that session 0 opens,
  // and the failure names the port read it sends. Moving session 0 forward would have it run
  // before they are armed.
  Bytes faults;
  Record(faults, 1, Hello(ClientRole::kControl));
  Record(faults, 1, Control(2, R"({"command":"hold","crate":"NKM-0001","slot":3})"));
  Record(faults, 1, Control(3, R"({"command":"drop_word","after":5})"));
  Record(faults, 1,
         Control(4, R"({"command":"fail","operation":"read_port","code":-25,"count":1})"));
  Record(faults, 0, Hello(ClientRole::kModuleClient));
  Record(faults, 0, ModuleOpen(2, "NKM-0001", 3));
  Record(faults, 0, Empty(MessageType::kReadPort, 3));
  Record(faults, 0, Empty(MessageType::kStreamStart, 4));
  Record(faults, 1, Control(5, R"({"command":"external_mark","mark":"start"})"));
  Record(faults, 1, Control(6, R"({"command":"status"})"));
  Record(faults, 1, Control(7, R"({"command":"disconnect"})"));
  Write(t, "control_faults", faults);

  // Two module clients ask for the same slot, session 0 first. Both opens carry id 2, because ids
  // belong to a session. Session 1 then asks for a stream before session 0 closes, which tests who
  // holds the module.
  Bytes shared;
  Record(shared, 0, Hello(ClientRole::kModuleClient));
  Record(shared, 1, Hello(ClientRole::kModuleClient));
  Record(shared, 0, ModuleOpen(2, "NKM-0002", 1));
  Record(shared, 1, ModuleOpen(2, "NKM-0002", 1));
  Record(shared, 1, Empty(MessageType::kStreamStart, 3));
  Record(shared, 0, Empty(MessageType::kModuleClose, 3));
  Write(t, "module_shared", shared);

  Bytes bad;
  Record(bad, 0, Hello(ClientRole::kCrateClient));
  // A module request from a connection that greeted as a crate client: the frame is well formed,
  // its role is not the right one.
  Record(bad, 0, Empty(MessageType::kReadPort, 2));
  // The header is altered after MakeFrame has built it. Bytes 8 to 10, read low byte first, become
  // 0x7FFFFF, or 8388607, while the frame grows by nothing. The offsets follow the header's layout
  // and must move with it. Record still stores the true size, so the record itself stays readable.
  Bytes oversized = Empty(MessageType::kListCrates, 3);
  oversized[8] = 0xFF;
  oversized[9] = 0xFF;
  oversized[10] = 0x7F;
  Record(bad, 0, oversized);
  Write(t, "bad_frames", bad);
}

// Bare JSON, one command per file, with neither frame nor record around it. The commands differ in
// how they are aimed: some name a crate and a slot, some only a crate, and some neither, so that
// each way of choosing a target is walked.
void ControlSeeds() {
  const std::string t = "server_control_fuzz";
  WriteText(t, "status", R"({"command":"status"})");
  WriteText(
      t, "fail",
      R"({"command":"fail","operation":"stream_start","code":-25,"count":2,"crate":"NKM-0001","slot":3})");
  WriteText(t, "drop_word", R"({"command":"drop_word","after":10,"crate":"NKM-0001"})");
  WriteText(t, "corrupt_word", R"({"command":"corrupt_word","after":0})");
  WriteText(t, "glitch", R"({"command":"glitch","line":20,"after":7,"crate":"NKM-0001","slot":3})");
  WriteText(t, "stall", R"({"command":"stall","ms":25000,"after":3,"crate":"NKM-0001","slot":3})");
  WriteText(t, "disconnect", R"({"command":"disconnect","crate":"NKM-0001","slot":3})");
  WriteText(t, "hold", R"({"command":"hold","crate":"NKM-0001","slot":3})");
  WriteText(t, "external_mark", R"({"command":"external_mark","mark":"second"})");
  WriteText(t, "skew", R"({"command":"skew","words":5,"crate":"NKM-0001","slot":4})");
  WriteText(t, "unplug_marks", R"({"command":"unplug_marks","crate":"NKM-0001","slot":8})");
  WriteText(t, "plug_marks", R"({"command":"plug_marks","crate":"NKM-0001"})");
  WriteText(t, "clear", R"({"command":"clear"})");
}

void LayoutSeeds() {
  const std::string t = "server_layout_fuzz";
  // Gives a module code both as a hexadecimal string and as a number, 1799 being 0x0707, and
  // leaves it out for slots that have only a port. The faults listed have the form of the control
  // commands.
  WriteText(t, "documented", R"({
  "crates": [
    {"serial": "NKM-0001", "slots": [
      {"slot": 1, "code": "0x0101"},
      {"slot": 3, "port": {"pattern": "counter", "start": 0, "step": 1}},
      {"slot": 4, "code": 1799, "port": {"pattern": "walking_one", "start": 0}},
      {"slot": 8, "port": {"pattern": "random", "seed": 12345}},
      {"slot": 9, "port": {"pattern": "constant", "value": "0xA5A55A5A"}}
    ]}
  ],
  "faults": [
    {"command": "fail", "operation": "read_port", "code": -25, "count": 1,
     "crate": "NKM-0001", "slot": 3},
    {"command": "hold", "crate": "NKM-0001", "slot": 8},
    {"command": "stall", "ms": 100, "after": 5, "crate": "NKM-0001", "slot": 3},
    {"command": "drop_word", "after": 7}
  ]
})");
  // Values at the edges: slot 16, the largest 32-bit port value, 4294967295, a 16-character serial
  // and a crate with an empty slot list.
  WriteText(
      t, "two_crates",
      R"({"crates":[{"serial":"A","slots":[{"slot":16,"port":{"pattern":"constant","value":4294967295}}]},{"serial":"B-LONG-SERIAL-16","slots":[]}]})");
  // Slot 17 lies one above the slot 16 of two_crates.
  WriteText(t, "bad_slot", R"({"crates":[{"serial":"A","slots":[{"slot":17,"code":"0x0707"}]}]})");
  // Puts slots 3 and 4 on separate mark lines and aims one fault at each.
  WriteText(
      t, "mark_lines",
      R"({"crates":[{"serial":"A","slots":[{"slot":3,"port":{"pattern":"counter"}},{"slot":4,"port":{"pattern":"counter"}}],"mark_lines":[[3],[4]]}],"faults":[{"command":"skew","words":2,"crate":"A","slot":3},{"command":"unplug_marks","crate":"A","slot":4}]})");
}

// Replies and pushes after the crate library's listing request (id 2) or,
// with the first byte odd, after its module-type request (id 3).
void CrateReplySeeds() {
  // The ids must be those the library has reached, or its waiting call would not take the reply.
  // Hello is 1; the listing then is 2, while on the other road the crate open takes 2 and the
  // module-type request 3.
  const std::string t = "crate_reply_fuzz";
  // Twenty serials, CRATE-0 to CRATE-19, make a reply long enough to arrive in many pieces when
  // the selector asks for that.
  ListCratesReply crates{0, {}};
  for (int i = 0; i < 20; ++i) crates.serials.push_back(SerialOf("CRATE-" + std::to_string(i)));
  Write(t, "list_crates",
        Join({Bytes{0}, MakeFrame(ReplyTo(MessageType::kListCrates), 2, crates)}));
  Write(t, "list_crates_error",
        Join({Bytes{0}, MakeFrame(ReplyTo(MessageType::kListCrates), 2, StatusReply{-12})}));
  CrateModulesReply modules;
  modules.codes[2] = 0x0707;
  modules.codes[15] = 0x0707;
  Write(t, "crate_modules",
        Join({Bytes{1}, MakeFrame(ReplyTo(MessageType::kGetCrateModules), 3, modules)}));
  // The frame is whole; only its delivery is cut. Selector 0x20 has bit 0 clear, the listing road,
  // and k = 2, so the bytes come 2^(2-1) = 2 at a time.
  Write(t, "list_crates_cut",
        Join({Bytes{0x20}, MakeFrame(ReplyTo(MessageType::kListCrates), 2, crates)}));
  // The peer has already answered the crate open, so a second reply with id 2 arrives while the
  // library waits for id 3. It must not be taken for the module-type reply behind it.
  Write(t, "late_reply_first",
        Join({Bytes{1}, MakeFrame(ReplyTo(MessageType::kOpenCrate), 2, StatusReply{}),
              MakeFrame(ReplyTo(MessageType::kGetCrateModules), 3, modules)}));
}

// What the module library's reader meets after its stream-start request (id 3)
// or, with the first byte odd, its module open (id 2) meets.
void ModuleReaderSeeds() {
  const std::string t = "module_reader_fuzz";
  // Selector 0 lets the open succeed, makes stream start the request answered, and delivers as
  // many bytes as the reader asks for.
  const Bytes after_start{0};
  const Bytes started = MakeFrame(ReplyTo(MessageType::kStreamStart), 3, StatusReply{});
  const Bytes marks = MakeFrame(MessageType::kMarks, 0, MarksPush{0x00020005});
  // The marks push comes ahead of the start's reply, so the reader meets a push while a call is
  // waiting. The blocks cover 0 to 99 and 100 to 299, with no gap.
  Write(t, "stream", Join({after_start, marks, started, Block(0, 100), Block(100, 200)}));
  // The first block ends at position 16 and the next begins at 18, so exactly one word, 17, is
  // lost.
  Write(t, "dropped_word", Join({after_start, started, Block(0, 17), Block(18, 300)}));
  // Skips the counter cannot see: the counter's whole range, and twice it.
  Write(t, "skipped_blocks",
        Join({after_start, started, Block(0, 8), Block(8 + (1u << 20), 8),
              Block(16 + (2u << 20), 8)}));
  // The second block begins at 5, inside the positions 0 to 9 already delivered.
  Write(t, "block_going_back", Join({after_start, started, Block(0, 10), Block(5, 10)}));
  // Stream words arrive before the reply that starts the stream, then the same positions come
  // again after it.
  Write(t, "block_before_start", Join({after_start, Block(0, 10), started, Block(0, 10)}));
  // The start is refused, yet a block follows, so the reader meets words for a stream that was not
  // granted.
  Write(t, "start_refused",
        Join({after_start, MakeFrame(ReplyTo(MessageType::kStreamStart), 3, StatusReply{-25}),
              Block(0, 4)}));
  Write(t, "short_stream", Join({after_start, started, Block(0, 7)}));
  // Four bytes a receive, during a stop, a block larger than the ring.
  Write(t, "cut_during_stop",
        Join({Bytes{0x32}, Block(0, 5),
              MakeFrame(ReplyTo(MessageType::kStreamStop), 3, StatusReply{}), Block(5, 2000)}));
  // In selector 0x04, bits 2-3 hold 1, the port read. The marks push comes first, so the waiting
  // call has to stay waiting until the reply with id 3.
  Write(t, "port_read",
        Join({Bytes{0x04}, marks,
              MakeFrame(ReplyTo(MessageType::kReadPort), 3, ReadPortReply{0, 0x12345678})}));
  // Bit 0 set: the bytes answer the module open, whose id is 2, right after the hello.
  const Bytes on_open{1};
  // The target goes on reading after an open that succeeds or finds the module busy, so a marks
  // push follows the reply here. Another refusal ends its run at once, which is why open_refused
  // holds nothing more.
  Write(t, "open_busy",
        Join({on_open, MakeFrame(ReplyTo(MessageType::kModuleOpen), 2, StatusReply{-10}), marks}));
  Write(t, "open_refused",
        Join({on_open, MakeFrame(ReplyTo(MessageType::kModuleOpen), 2, StatusReply{-21})}));
}

// Operation sequences for the server's sequence target: an operation byte
// (low five bits what, top bit which client) and its argument bytes.
void SequenceSeeds() {
  const std::string t = "server_sequence_fuzz";
  // Combined with an operation byte by OR: kOpen | kSecond is 0x8A, whose low five bits still give
  // 10.
  constexpr uint8_t kSecond = 0x80;
  // These numbers are the file format of the sequence target, so a change on one side alone turns
  // the seeds into other operations. An operation must stay below 32 to fit the low five bits.
  constexpr uint8_t kDropWord = 0, kCorruptWord = 1, kStall = 2, kFail = 3, kHold = 4,
                    kDisconnect = 5, kExternalMark = 6, kClear = 7, kText = 9, kOpen = 10,
                    kConfig = 11, kStart = 12, kStop = 13, kClose = 14, kReadPort = 15,
                    kStartMark = 16, kSecondMarks = 17, kRoom = 18, kAdvance = 19;
  // Target selector 2: crate NKM-0001 slot 3, the first client's module.
  constexpr uint8_t kFirstModule = 2;
  // Nothing separates the operations: kOpen, kConfig and kAdvance are each followed by one
  // argument byte, kStart and kStop by none. A byte left out would turn the next operation into an
  // argument and shift the rest.
  Write(t, "stream",
        Bytes{kOpen, 0, kConfig, 2, kStart, kAdvance, 20, kAdvance, 20, kStop, kClose});
  Write(t, "word_faults",
        Bytes{kOpen, 0, kStart, kDropWord, kFirstModule, 5, kAdvance, 30, kCorruptWord,
              kFirstModule, 7, kAdvance, 30, kClear});
  // Both faults are armed after the open but before the stream starts, unlike word_faults, which
  // arms them while it runs.
  Write(t, "faults_before_start",
        Bytes{kOpen, 0, kDropWord, kFirstModule, 9, kStall, kFirstModule, 10, 3, kStart, kAdvance,
              40, kAdvance, 40});
  // The first failure is armed before the open and two port reads follow it. At the end a hold is
  // placed on the first module, then the second client opens with the same argument, 0, as the
  // first did.
  Write(t, "failures",
        Bytes{kFail, kFirstModule, 9, 24, 1, kOpen, 0, kReadPort, kReadPort, kFail, 0, 10, 20, 0,
              kStart, kHold, kFirstModule, kOpen | kSecond, 0});
  // The two opens take different arguments, 0 and 4, and both streams run while time advances, so
  // their output interleaves. The disconnect comes before the last advance, leaving time to pass
  // after it.
  Write(t, "two_clients",
        Bytes{kOpen, 0, kOpen | kSecond, 4, kStart, kStart | kSecond, kRoom | kSecond, kAdvance, 50,
              kRoom | kSecond, kAdvance, 50, kDisconnect, 1, kAdvance, 10});
  Write(t, "marks",
        Bytes{kOpen, 0, kStart, kStartMark, kSecondMarks, 1, kExternalMark, kFirstModule, 1,
              kAdvance, 10, kSecondMarks, 0});
  const std::string text = R"({"command":"drop_word","crate":"NKM-0001","slot":3,"after":2})";
  // The text is preceded by its length in a single byte, here 61, so it must not exceed 255
  // characters. The advance appended after it lets the stream run on once the command is given.
  Bytes control{kOpen, 0, kStart, kText, static_cast<uint8_t>(text.size())};
  control.insert(control.end(), text.begin(), text.end());
  control.insert(control.end(), {kAdvance, 10});
  Write(t, "control_text", control);
}

}  // namespace

// Without exactly one argument it writes nothing and exits with 2. The order of the seven writers
// does not matter, as each fills its own target directory, but root must be set before them.
int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer DIR\n");
    return 2;
  }
  root = argv[1];
  WireSeeds();
  SessionSeeds();
  ControlSeeds();
  LayoutSeeds();
  CrateReplySeeds();
  ModuleReaderSeeds();
  SequenceSeeds();
  return 0;
}
