// Modules recorded in step: every format writes each module's words into the
// one capture, and they come back module by module, word for word.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_files.h"
#include "capture_words.h"
#include "capture_writer.h"
#include "csv_writer.h"
#include "hdf5_file.h"
#include "numbered_path.h"
#include "raw_module_files.h"
#include "rotating_writer.h"
#include "sigrok_writer.h"
#include "zip_entries.h"

namespace nkm::capture {
namespace {

using test::FormatNamed;
using test::ReadWholeFile;
using test::ScratchFolder;
using test::WordsInStep;
using test::WriteInPieces;
using test::ZipEntries;

// Three modules make 102 lines a frame, which is not a whole number of bytes and is too many for
// one-character vcd codes. The gap after slot 4 shows up a reader or writer that takes a module's
// position for its slot number.
const std::vector<int> kSlots = {3, 4, 16};

CaptureInfo InfoOfSlots(const std::vector<int>& slots) {
  CaptureInfo info;
  info.rate = 1e6;  // a vcd time unit of a word
  info.crate_serial = "NKM-0001";
  info.slots = slots;
  return info;
}

// A word's 34 lines as the waveform formats hold them: the data word, and
// the two flags above it.
using Lines = std::vector<uint64_t>;

Lines LinesOf(const test::CaptureWords& words) {
  Lines lines;
  for (std::size_t i = 0; i < words.data.size(); ++i) {
    lines.push_back(words.data[i] | static_cast<uint64_t>(words.marks[i] >> 30) << 32);
  }
  return lines;
}

// Works down from the highest byte, so the bytes 78 56 34 12 give 0x12345678 whatever the host's
// byte order. The cast to uint8_t keeps a char of 0x80 or more from being sign-extended over the
// bytes already gathered. The caller must make sure that four bytes are there.
uint32_t LoadLittleEndian32(const std::string& bytes, std::size_t at) {
  uint32_t word = 0;
  for (int byte = 3; byte >= 0; --byte) {
    word = word << 8 | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(byte)]);
  }
  return word;
}

// What a file gives back, module by module: whole words where the format
// keeps the mark word, else its lines.
struct ReadBack {
  // A reader fills one of the two and leaves the other empty, and ExpectEveryModule chooses by
  // whether this one is empty. A reader of words therefore sizes it to the number of modules even
  // when the file holds no frames.
  std::vector<test::CaptureWords> words;
  std::vector<Lines> lines;
};

// Modules in step in a named file: the index at `path` names one raw file a
// module, each a one-module raw capture.
ReadBack ReadRawModuleFiles(const std::string& path, const std::vector<int>& slots) {
  const std::string index = ReadWholeFile(path);
  ReadBack back;
  back.words.resize(slots.size());
  for (std::size_t m = 0; m < slots.size(); ++m) {
    const std::string file = ModuleFilePath(path, slots[m]);
    const std::string name = file.substr(file.rfind('/') + 1);
    EXPECT_NE(index.find("\"file\": \"" + name + "\""), std::string::npos) << index;
    const std::string bytes = ReadWholeFile(file);
    EXPECT_EQ(bytes.size() % 8, 0u) << file;
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      back.words[m].data.push_back(LoadLittleEndian32(bytes, at));
      back.words[m].marks.push_back(LoadLittleEndian32(bytes, at + 4));
    }
  }
  return back;
}

// Modules in step on a stream: the frames interleaved.
ReadBack ReadRaw(const std::string& path, std::size_t modules) {
  // A frame is the data and mark pair of each module in turn: with three modules it is 24 bytes,
  // and module 2 has its data at offset 16 and its mark at 20. With one module this is a plain raw
  // file, which is how ReadCapture uses it.
  const std::string bytes = ReadWholeFile(path);
  EXPECT_EQ(bytes.size() % (8 * modules), 0u);
  ReadBack back;
  back.words.resize(modules);
  for (std::size_t at = 0; at + 8 * modules <= bytes.size(); at += 8 * modules) {
    for (std::size_t m = 0; m < modules; ++m) {
      back.words[m].data.push_back(LoadLittleEndian32(bytes, at + 8 * m));
      back.words[m].marks.push_back(LoadLittleEndian32(bytes, at + 8 * m + 4));
    }
  }
  return back;
}

std::vector<std::string> Split(const std::string& line, char by) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, by);) fields.push_back(field);
  return fields;
}

ReadBack ReadCsv(const std::string& path, const std::vector<int>& slots) {
  std::stringstream in(ReadWholeFile(path));
  std::string line;
  std::getline(in, line);
  std::string header = "index";
  for (int slot : slots) {
    for (const char* column : {"data", "mark", "counter", "start_mark", "second_mark"})
      header += ",s" + std::to_string(slot) + "." + column;
  }
  EXPECT_EQ(line, header);
  ReadBack back;
  back.words.resize(slots.size());
  for (uint64_t index = 0; std::getline(in, line); ++index) {
    const std::vector<std::string> fields = Split(line, ',');
    // Three modules need 1 + 5 * 3 = 16 fields. Reading stops at the first bad line because the
    // fields are indexed below without a further check; the words then missing fail the comparison
    // as well.
    if (fields.size() != 1 + 5 * slots.size() || fields[0] != std::to_string(index)) {
      ADD_FAILURE() << "csv line " << index << ": " << line;
      break;
    }
    for (std::size_t m = 0; m < slots.size(); ++m) {
      // Module m's columns start at field 1 + 5 m, so module 1 has fields 6 to 10. Data and mark
      // are hexadecimal. The other three columns repeat parts of the mark in decimal and are
      // checked against it: the counter is its low 20 bits, start_mark is bit 30 and second_mark
      // bit 31.
      const uint32_t mark = static_cast<uint32_t>(std::stoul(fields[2 + 5 * m], nullptr, 16));
      back.words[m].data.push_back(
          static_cast<uint32_t>(std::stoul(fields[1 + 5 * m], nullptr, 16)));
      back.words[m].marks.push_back(mark);
      EXPECT_EQ(fields[3 + 5 * m], std::to_string(mark & 0xFFFFF)) << line;
      EXPECT_EQ(fields[4 + 5 * m], std::to_string(mark >> 30 & 1)) << line;
      EXPECT_EQ(fields[5 + 5 * m], std::to_string(mark >> 31)) << line;
    }
  }
  return back;
}

std::string LineName(int line) {
  if (line == 32) return "start_mark";
  if (line == 33) return "second_mark";
  return "in" + std::to_string(line);
}

// A value change dump whose time unit is a word replayed word by word, its
// wires found by name.
ReadBack ReadVcd(const std::string& path, const std::vector<int>& slots, std::size_t words) {
  std::map<std::string, std::pair<std::size_t, int>> wire_of_name;
  for (std::size_t m = 0; m < slots.size(); ++m) {
    for (int line = 0; line < 34; ++line)
      wire_of_name["s" + std::to_string(slots[m]) + "." + LineName(line)] = {m, line};
  }
  std::map<std::string, std::pair<std::size_t, int>> wire_of_code;
  // Lines start low, so a wire whose level the dump never gives reads as 0.
  std::vector<uint64_t> now(slots.size(), 0);
  ReadBack back;
  back.lines.resize(slots.size());
  std::stringstream in(ReadWholeFile(path));
  uint64_t time = 0;
  // Writes out the held levels for the words before the given time, ahead of the changes made at
  // that time: "#5" after "#0" gives words 0 to 4. The cap ignores time past the capture's end.
  // Nothing runs on after the last line, so the dump has to close with a time at or past its
  // number of words, or the last words are missing and the comparison fails.
  auto run_to = [&](uint64_t until) {
    for (; time < std::min<uint64_t>(until, words); ++time) {
      for (std::size_t m = 0; m < slots.size(); ++m) back.lines[m].push_back(now[m]);
    }
  };
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> parts = Split(line, ' ');
    // A declaration such as "$var wire 1 !! s3.in0 $end" splits into six parts, with the code at 3
    // and the name at 4. An unexpected name or a code used twice fails here, where it would
    // otherwise mix up two lines' levels.
    if (parts.size() == 6 && parts[0] == "$var") {
      EXPECT_EQ(wire_of_name.count(parts[4]), 1u) << line;
      EXPECT_EQ(wire_of_code.count(parts[3]), 0u) << line;
      wire_of_code[parts[3]] = wire_of_name[parts[4]];
    } else if (!line.empty() && line[0] == '#') {
      run_to(std::stoull(line.substr(1)));
    } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
      const auto wire = wire_of_code.find(line.substr(1));
      if (wire == wire_of_code.end()) {
        ADD_FAILURE() << "a change of no wire: " << line;
        continue;
      }
      const uint64_t bit = uint64_t{1} << wire->second.second;
      uint64_t& lines = now[wire->second.first];
      lines = line[0] == '1' ? lines | bit : lines & ~bit;
    }
  }
  EXPECT_EQ(wire_of_code.size(), 34 * slots.size());
  return back;
}

// An sr file's samples, channel k at bit k % 8 of byte k / 8, module m's
// lines at channels 34 m to 34 m + 33.
ReadBack ReadSr(const std::string& path, const std::vector<int>& slots) {
  auto entries = ZipEntries(ReadWholeFile(path));
  // Rounds up to whole bytes: 102 channels take 13 bytes and leave two spare bits.
  const std::size_t unit = (34 * slots.size() + 7) / 8;
  const std::string metadata = entries["metadata"];
  // The newlines on both sides make each match a whole line, so s3.in1 is not found inside
  // s3.in10. Probes count from 1 where channels count from 0: s4.in0 is channel 34 but probe35.
  std::vector<std::string> wanted = {"\ntotal probes=" + std::to_string(34 * slots.size()) + "\n",
                                     "\nunitsize=" + std::to_string(unit) + "\n"};
  for (std::size_t m = 0; m < slots.size(); ++m) {
    for (int line = 0; line < 34; ++line) {
      wanted.push_back("\nprobe" + std::to_string(34 * m + static_cast<std::size_t>(line) + 1) +
                       "=s" + std::to_string(slots[m]) + "." + LineName(line) + "\n");
    }
  }
  for (const std::string& line : wanted)
    EXPECT_NE(metadata.find(line), std::string::npos) << line << " in\n" << metadata;
  std::string samples;
  // Entries are joined in number order from 1 up to the first gap. Each must hold whole samples,
  // or the samples of the entries after it would be read out of place.
  for (std::size_t n = 1; entries.count("logic-1-" + std::to_string(n)) != 0; ++n) {
    const std::string& entry = entries["logic-1-" + std::to_string(n)];
    EXPECT_EQ(entry.size() % unit, 0u) << "entry " << n;
    samples += entry;
  }
  ReadBack back;
  back.lines.resize(slots.size());
  for (std::size_t at = 0; at + unit <= samples.size(); at += unit) {
    for (std::size_t m = 0; m < slots.size(); ++m) {
      uint64_t lines = 0;
      for (std::size_t line = 0; line < 34; ++line) {
        const std::size_t k = 34 * m + line;
        lines |= static_cast<uint64_t>(static_cast<uint8_t>(samples[at + k / 8]) >> (k % 8) & 1)
                 << line;
      }
      back.lines[m].push_back(lines);
    }
    // The bits past the last channel are zero.
    for (std::size_t k = 34 * slots.size(); k < 8 * unit; ++k)
      EXPECT_EQ(static_cast<uint8_t>(samples[at + k / 8]) >> (k % 8) & 1, 0) << "sample bit " << k;
  }
  return back;
}

ReadBack ReadH5Words(const std::string& path, const std::vector<int>& slots) {
  ReadBack back;
  for (const test::H5Module& module : test::ReadH5(path, slots)) {
    back.words.push_back({module.data, module.marks});
  }
  EXPECT_EQ(back.words.size(), slots.size()) << path;
  // After a failed count this keeps ExpectEveryModule from indexing past the modules read.
  back.words.resize(slots.size());
  return back;
}

ReadBack ReadCapture(const Format& format, const std::string& path, const std::vector<int>& slots,
                     std::size_t words) {
  // A raw capture of several modules is an index and a file a module, while that of one module is
  // the file itself. A format not named in this function is read as sr, so a new one in AllFormats
  // needs its own line here.
  if (format == FormatNamed("raw")) {
    return slots.size() > 1 ? ReadRawModuleFiles(path, slots) : ReadRaw(path, 1);
  }
  if (format == FormatNamed("csv")) return ReadCsv(path, slots);
  if (format == FormatNamed("vcd")) return ReadVcd(path, slots, words);
  if (format == FormatNamed("h5")) return ReadH5Words(path, slots);
  return ReadSr(path, slots);
}

// Whether the file gives back module m's words `from` to `from + count` of
// `written`, for every module.
void ExpectEveryModule(const ReadBack& back, const WordsInStep& written, std::size_t from,
                       std::size_t count, const std::string& what) {
  for (std::size_t m = 0; m < written.each.size(); ++m) {
    test::CaptureWords expected;
    expected.data.assign(written.each[m].data.begin() + from,
                         written.each[m].data.begin() + from + count);
    expected.marks.assign(written.each[m].marks.begin() + from,
                          written.each[m].marks.begin() + from + count);
    if (!back.words.empty()) {
      // The vectors are compared whole, length included, so missing or surplus words fail as well
      // as changed ones.
      EXPECT_TRUE(back.words[m].data == expected.data) << what << ", module " << m << " data";
      EXPECT_TRUE(back.words[m].marks == expected.marks) << what << ", module " << m << " marks";
    } else {
      EXPECT_TRUE(back.lines[m] == LinesOf(expected)) << what << ", module " << m;
    }
  }
}

TEST(ModulesInStep, EveryFormatGivesBackEachModulesWordsWordForWord) {
  // More than one sr entry's samples at this unit size, in appends that
  // cross the entries' ends.
  const std::size_t kWords = SigrokWriter::ChunkSamples(SigrokWriter::SampleBytes(3)) + 1000;
  const WordsInStep written(kSlots.size(), kWords);
  ScratchFolder folder;
  for (const Format& format : AllFormats()) {
    const std::string path = folder.File("capture." + std::string(format.name));
    std::string error;
    auto writer = OpenCaptureWriter(format, path, InfoOfSlots(kSlots), error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(WriteInPieces(*writer, written.frames(), 100003)) << writer->Error();
    const ReadBack back = ReadCapture(format, path, kSlots, kWords);
    ExpectEveryModule(back, written, 0, kWords, std::string(format.name));
  }
}

TEST(ModulesInStep, TheWaveformFilesNameTheCrateAndEverySlot) {
  ScratchFolder folder;
  const WordsInStep written(kSlots.size(), 10);
  std::string error;
  auto writer =
      OpenCaptureWriter(FormatNamed("vcd"), folder.File("capture.vcd"), InfoOfSlots(kSlots), error);
  ASSERT_NE(writer, nullptr) << error;
  ASSERT_TRUE(WriteInPieces(*writer, written.frames(), 10)) << writer->Error();
  const std::string text = ReadWholeFile(folder.File("capture.vcd"));
  EXPECT_NE(text.find("$comment\n  NKM7 modules in step in crate NKM-0001, slots 3, 4, 16, "
                      "1000000 words/s\n$end\n"),
            std::string::npos)
      << text;
  // 102 wires are past the 94 one-character codes: each code is two.
  EXPECT_NE(text.find("$var wire 1 !! s3.in0 $end\n"), std::string::npos) << text;
  // The codes count in base 94 from '!', low digit first: the last wire is 101 = 7 + 1 * 94, which
  // gives '(' and then '"'.
  EXPECT_NE(text.find("$var wire 1 (\" s16.second_mark $end\n"), std::string::npos) << text;

  // Two modules' 68 wires keep to one character.
  const std::vector<int> two = {5, 6};
  auto pair =
      OpenCaptureWriter(FormatNamed("vcd"), folder.File("pair.vcd"), InfoOfSlots(two), error);
  ASSERT_NE(pair, nullptr) << error;
  // No words are appended, so Finish alone must leave the whole header in the file.
  ASSERT_TRUE(pair->Finish()) << pair->Error();
  const std::string pair_text = ReadWholeFile(folder.File("pair.vcd"));
  EXPECT_NE(pair_text.find("$var wire 1 ! s5.in0 $end\n"), std::string::npos) << pair_text;
  // Wire 67 is the last of the 68, and '!' + 67 is 'd'.
  EXPECT_NE(pair_text.find("$var wire 1 d s6.second_mark $end\n"), std::string::npos) << pair_text;
}

TEST(ModulesInStep, ASplitCaptureSplitsEveryModuleAtTheSameWord) {
  const std::size_t kWords = 2500, kSplit = 1000;
  const WordsInStep written(kSlots.size(), kWords);
  for (Format format : {FormatNamed("raw"), FormatNamed("sr")}) {
    ScratchFolder folder;
    const std::string path = folder.File("run." + std::string(format.name));
    std::string error;
    auto writer = RotatingWriter::Open(format, path, InfoOfSlots(kSlots), {kSplit, 0}, error);
    ASSERT_NE(writer, nullptr) << error;
    // Appends of 700 do not line up with the splits: the second covers words 700 to 1399 and has
    // to be cut at 1000 for all three modules alike. The files then hold 1000, 1000 and 500 words.
    ASSERT_TRUE(WriteInPieces(*writer, written.frames(), 700)) << writer->Error();
    ASSERT_EQ(writer->FilesWritten(), 3u);
    for (uint64_t number = 1; number <= 3; ++number) {
      const std::size_t from = (number - 1) * kSplit;
      const std::size_t count = std::min(kSplit, kWords - from);
      const std::string file = NumberedPath(path, number);
      ExpectEveryModule(ReadCapture(format, file, kSlots, count), written, from, count, file);
    }
  }
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

TEST(ModulesInStep, RawToAStreamInterleavesTheFramesAndToAFileWritesAFileAModule) {
  const std::size_t kWords = 5000;
  const WordsInStep written(kSlots.size(), kWords);
  ScratchFolder folder;
  const std::string fifo = folder.File("frames.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes;
  // Opening a FIFO normally blocks until its other end is opened, so the reader has its own thread
  // and starts before the writer is opened. It also has to drain while the writer runs: 5000
  // frames of 24 bytes are 120000 bytes, more than a pipe commonly holds.
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  std::string error;
  auto writer = OpenCaptureWriter(FormatNamed("raw"), fifo, InfoOfSlots(kSlots), error);
  ASSERT_NE(writer, nullptr) << error;
  EXPECT_TRUE(WriteInPieces(*writer, written.frames(), 999)) << writer->Error();
  EXPECT_TRUE(writer->Finish()) << writer->Error();
  // The reader stops at end of file, which comes once the write end is closed, so the writer must
  // be gone before the join. Until the join, the bytes belong to the reader's thread.
  writer.reset();
  reader.join();
  const std::string copy = folder.File("frames.raw");
  std::ofstream(copy, std::ios::binary) << bytes;
  ExpectEveryModule(ReadRaw(copy, kSlots.size()), written, 0, kWords, "the FIFO");
  for (const int slot : kSlots) EXPECT_FALSE(Exists(ModuleFilePath(fifo, slot)));

  // A file: its index and a one-module raw file a slot; a ring removes them all.
  const std::string path = folder.File("ring.raw");
  // 5000 words at 1000 a file make five files, and a ring of two leaves numbers 4 and 5. File 5
  // starts at word 4000.
  auto ring = RotatingWriter::Open(FormatNamed("raw"), path, InfoOfSlots(kSlots), {1000, 2}, error);
  ASSERT_NE(ring, nullptr) << error;
  ASSERT_TRUE(WriteInPieces(*ring, written.frames(), 700)) << ring->Error();
  ASSERT_TRUE(ring->Finish()) << ring->Error();
  for (uint64_t number = 1; number <= 5; ++number) {
    const std::string file = NumberedPath(path, number);
    EXPECT_EQ(Exists(file), number >= 4) << file;
    for (const int slot : kSlots) {
      EXPECT_EQ(Exists(ModuleFilePath(file, slot)), number >= 4) << ModuleFilePath(file, slot);
    }
  }
  ExpectEveryModule(ReadCapture(FormatNamed("raw"), NumberedPath(path, 5), kSlots, 1000), written,
                    4000, 1000, "the newest file");
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(folder.File("")))) {
    files += entry.path().filename().string().rfind("ring", 0) == 0 ? 1 : 0;
    EXPECT_EQ(entry.path().filename().string().find(".removing"), std::string::npos)
        << "a file set aside is removed by the finish";
  }
  // Two kept captures, each an index and three module files, make eight. The FIFO and its copy are
  // in the same folder but do not start with "ring".
  EXPECT_EQ(files, 2 * (1 + kSlots.size()));
}

TEST(ModulesInStep, FramesOfAnotherNumberOfModulesAreRefused) {
  ScratchFolder folder;
  const WordsInStep three(3, 10), two(2, 10);
  std::vector<uint32_t> data(10), marks(10);
  for (const Format& format : AllFormats()) {
    std::string error;
    auto writer = OpenCaptureWriter(format, folder.File("three"), InfoOfSlots(kSlots), error);
    ASSERT_NE(writer, nullptr) << error;
    EXPECT_FALSE(writer->Append(data, marks));
    EXPECT_EQ(writer->Error(), "capture append of the words of 1 module to a capture of 3 modules")
        << format.name;

    auto pair = OpenCaptureWriter(format, folder.File("two"), InfoOfSlots({1, 2}), error);
    ASSERT_NE(pair, nullptr) << error;
    EXPECT_FALSE(pair->Append(three.frames()));
    EXPECT_EQ(pair->Error(), "capture append of the words of 3 modules to a capture of 2 modules")
        << format.name;

    // A capture with no slots listed counts as one module, so frames of two do not fit it.
    auto one = OpenCaptureWriter(format, folder.File("one"), InfoOfSlots({}), error);
    ASSERT_NE(one, nullptr) << error;
    EXPECT_FALSE(one->Append(two.frames()));
    EXPECT_EQ(one->Error(), "capture append of the words of 2 modules to a capture of 1 module")
        << format.name;
  }
  std::string error;
  auto split = RotatingWriter::Open(FormatNamed("raw"), folder.File("split.raw"),
                                    InfoOfSlots(kSlots), {5, 0}, error);
  ASSERT_NE(split, nullptr) << error;
  // The splitting writer has to refuse with the same text as the writer of a single file.
  EXPECT_FALSE(split->Append(two.frames()));
  EXPECT_EQ(split->Error(), "capture append of the words of 2 modules to a capture of 3 modules");
}

}  // namespace
}  // namespace nkm::capture
