// Where a triggered or split capture puts its files: none beside standard
// output or a device, a folder that cannot take them refused at the start,
// names of any bytes in the JSON, and numbered files of an earlier run named.
// Devices are reached through links in the test's own folder, so that a file
// made by mistake beside one lands there, not in /dev.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "capture_folder.h"
#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

using json = nlohmann::json;

// Counter words: in3 rises every 16 words, in31 never in a test's time.
const std::vector<std::string> kStream = {"stream", "--rate", "200000", "--packet", "5000"};

std::vector<std::string> Stream(const std::vector<std::string>& more) {
  return Joined(kStream, more);
}

TEST_F(NkmTest, ADeviceGetsNoFileBesideItNorNumberedFiles) {
  if (::access("/dev/null", W_OK) != 0 || ::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/null or /dev/full";
  }
  StartServer();
  struct Case {
    std::string link;  // to /dev/null, or to /dev/full for a name with "full"
    std::vector<std::string> arguments;
    int exit_code;
    std::string message;  // in standard error
  };
  const std::vector<Case> cases = {
      // The windows go to the device; their index would be a file beside it.
      {"sink.raw", {"--trigger", "in3=r", "--repeat", "2", "--json"}, 0, ""},
      {"sink.csv", {"--trigger", "in3=r", "--repeat", "2", "--json"}, 0, ""},
      // A full device fails at the first window, named once, with no index made.
      {"full.raw",
       {"--trigger", "in3=r", "--repeat", "2"},
       3,
       "ended by an error: cannot write capture file '"},
      {"sink.sr",
       {"--trigger", "in3=r", "--repeat", "2"},
       2,
       "it needs a file name, not - or a device"},
      {"sink.vcd", {"--trigger", "in3=r", "--repeat", "0"}, 2, "not - or a device"},
      {"sink.raw",
       {"--words", "20000", "--split-words", "10000"},
       2,
       "numbered files need a file name, not - or a device"},
      {"sink.vcd",
       {"--words", "100", "--gtkw"},
       2,
       "a GTKWave save file needs a vcd file with a name, not - or a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " " + c.arguments[0] + " " + c.arguments[1]);
    CaptureFolder folder;
    const bool full = c.link.find("full") != std::string::npos;
    ASSERT_EQ(::symlink(full ? "/dev/full" : "/dev/null", folder.File(c.link).c_str()), 0);
    std::vector<std::string> arguments = Stream(c.arguments);
    arguments.insert(arguments.end(), {"-o", folder.File(c.link)});
    const NkmRun run = Nkm(arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(JsonOf(run.out)["trigger"]["events"], 2);
    } else {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(folder.Names(), std::vector<std::string>{c.link});
  }
}

// An event file that cannot be made fails before the stream, as the one file
// of raw and csv does, not at the first event, which may come hours later.
// The trial leaves nothing: no file, and an earlier file as it was.
TEST_F(NkmTest, AVcdOrSrEventFileIsTriedAtTheStart) {
  StartServer();
  CaptureFolder folder;
  const std::vector<std::string> waits = {"--trigger", "in31=r", "--trigger-timeout", "0.3"};
  for (const std::string repeat : {"1", "3"}) {
    for (const std::string name : {"ev.vcd", "ev.sr"}) {
      SCOPED_TRACE(name + " --repeat " + repeat);
      std::vector<std::string> arguments = Stream(waits);
      arguments.insert(arguments.end(), {"--repeat", repeat, "-o", folder.File("none/" + name)});
      const NkmRun missing = Nkm(arguments);
      EXPECT_EQ(missing.exit_code, 2) << missing.err;
      const std::string first = repeat == "1" ? name : "ev-0001" + name.substr(2);
      EXPECT_EQ(missing.err, "nkm: cannot create capture file '" + folder.File("none/" + first) +
                                 "': No such file or directory\n");

      arguments.back() = folder.File(name);
      const NkmRun waited = Nkm(arguments);
      EXPECT_EQ(waited.exit_code, 4) << waited.err;
      EXPECT_TRUE(folder.Names().empty()) << folder.Names()[0];
    }
  }
  const std::string earlier = folder.File("ev-0001.vcd");
  std::ofstream(earlier) << "an earlier run";
  const NkmRun run = Nkm(Stream({"--trigger", "in31=r", "--trigger-timeout", "0.3", "--repeat", "2",
                                 "-o", folder.File("ev.vcd")}));
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_EQ(ReadFile(earlier), "an earlier run");
}

// File names are bytes; JSON is UTF-8. A byte that is no part of a UTF-8
// character is \xHH in the JSON, in every mode and in an error naming it.
TEST_F(NkmTest, AFileNameThatIsNotUtf8IsEscapedInTheJson) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  StartServer();
  struct Case {
    std::string name;     // its bytes
    std::string escaped;  // as the JSON has it
  };
  const std::vector<Case> names = {
      {"bad\xff", "bad\\xFF"},
      {"\xc3\xbc-ok-\xc3", "\xc3\xbc-ok-\\xC3"},  // a whole character stays, a cut one not
      {"over\xc0\xaf", "over\\xC0\\xAF"},         // an overlong '/'
      {"sur\xed\xa0\x80", "sur\\xED\\xA0\\x80"},  // a surrogate
  };
  for (const Case& n : names) {
    SCOPED_TRACE(n.escaped);
    CaptureFolder folder;
    const std::string file = folder.File(n.name + ".raw");
    const std::string escaped = folder.File(n.escaped);
    struct Mode {
      std::vector<std::string> arguments;
      int exit_code;
      json::json_pointer where;
      std::string value;
    };
    const std::vector<Mode> modes = {
        {{"--words", "20000", "--split-words", "10000", "-o", file},
         0,
         json::json_pointer("/files/last_kept"),
         escaped + "-0002.raw"},
        {{"--trigger", "in3=r", "-o", file},
         0,
         json::json_pointer("/trigger/event_list/0/file"),
         escaped + ".raw"},
        {{"--trigger", "in3=r", "--format", "vcd", "--repeat", "2", "-o", file},
         0,
         json::json_pointer("/trigger/event_list/1/file"),
         escaped + "-0002.raw"},
        {{"--words", "20000", "-o", folder.File(n.name)},
         3,
         json::json_pointer("/error"),
         "cannot write capture file '" + escaped + "': No space left on device"},
    };
    ASSERT_EQ(::symlink("/dev/full", folder.File(n.name).c_str()), 0);
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.where.to_string());
      std::vector<std::string> arguments = Stream(m.arguments);
      arguments.push_back("--json");
      const NkmRun run = Nkm(arguments);
      EXPECT_EQ(run.exit_code, m.exit_code) << run.err;
      const json summary = JsonOf(run.out);
      ASSERT_TRUE(summary.contains(m.where)) << run.out;
      EXPECT_EQ(summary[m.where], m.value);
    }
  }
}

// A new capture to the name of an earlier one says at its start which
// numbered files of that one are there, and removes none of them.
TEST_F(NkmTest, NumberedFilesOfAnEarlierCaptureAreNamedAtTheStartAndKept) {
  StartServer();
  struct Case {
    std::string name;
    std::vector<std::string> earlier, later;
    std::string files_there;  // the note's count and first file, empty for no note
    std::string last_there;
  };
  const std::vector<Case> cases = {
      // A ring of 3 out of 5 files, then a run of 2: 0003 to 0005 stay.
      {"ring.raw",
       {"--words", "5000", "--split-words", "1000", "--keep", "3"},
       {"--words", "2000", "--split-words", "1000"},
       "3 numbered files of an earlier capture are there, ring-0003.raw",
       "ring-0005.raw"},
      {"ev.vcd",
       {"--trigger", "in3=r", "--repeat", "3", "--words", "20000"},
       {"--trigger", "in3=r", "--repeat", "2", "--words", "20000"},
       "3 numbered files of an earlier capture are there, ev-0001.vcd",
       "ev-0003.vcd"},
      {"one.vcd",
       {"--trigger", "in3=r", "--repeat", "1", "--words", "20000"},
       {"--trigger", "in3=r", "--repeat", "2", "--words", "20000"},
       "",
       ""},
      // One file an event, NAME itself: no numbered file of its own.
      {"one.sr",
       {"--trigger", "in3=r", "--repeat", "2", "--words", "20000"},
       {"--trigger", "in3=r", "--repeat", "1", "--words", "20000"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFolder folder;
    std::vector<std::string> earlier = Stream(c.earlier);
    earlier.insert(earlier.end(), {"-o", folder.File(c.name)});
    const NkmRun first = Nkm(earlier);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err.find("earlier capture"), std::string::npos) << first.err;
    const std::vector<std::string> before = folder.Names();
    std::vector<std::string> later = Stream(c.later);
    later.insert(later.end(), {"-o", folder.File(c.name), "--json"});
    const NkmRun second = Nkm(later);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const std::string folder_slash = folder.path() + "/";
    std::string note;
    if (!c.files_there.empty()) {
      const std::size_t comma = c.files_there.rfind(", ") + 2;
      note = "nkm: " + c.files_there.substr(0, comma) + folder_slash + c.files_there.substr(comma) +
             " to " + folder_slash + c.last_there +
             "; this capture writes over those its numbers reach and leaves the others as they "
             "are\n";
    }
    EXPECT_EQ(second.err, note);
    std::vector<std::string> after = folder.Names();
    for (const std::string& name : before) {
      EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << name << " removed";
    }
  }
}

// The second file cannot be made (a folder has its name): the capture ends,
// and the summary names the files made and still there, none that failed.
TEST_F(NkmTest, ASplitCaptureNamesOnlyTheFilesItMadeAndKept) {
  StartServer();
  struct Case {
    std::vector<std::string> keep;
    json first_kept, last_kept;
  };
  const std::vector<Case> cases = {
      {{}, "ring-0001.raw", "ring-0001.raw"},
      // The ring removed the first for the second, which then failed.
      {{"--keep", "1"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep.empty() ? "no ring" : "--keep 1");
    CaptureFolder folder;
    ASSERT_EQ(::mkdir(folder.File("ring-0002.raw").c_str(), 0700), 0);
    std::vector<std::string> arguments = Stream(
        {"--words", "20000", "--split-words", "5000", "-o", folder.File("ring.raw"), "--json"});
    arguments.insert(arguments.end(), c.keep.begin(), c.keep.end());
    const NkmRun run = Nkm(arguments);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    const json summary = JsonOf(run.out);
    EXPECT_EQ(summary["end"], "error");
    EXPECT_EQ(summary["files"]["written"], 1);
    const auto in_folder = [&](const json& name) {
      return name.is_null() ? name : json(folder.File(name.get<std::string>()));
    };
    EXPECT_EQ(summary["files"]["first_kept"], in_folder(c.first_kept));
    EXPECT_EQ(summary["files"]["last_kept"], in_folder(c.last_kept));
  }
}

}  // namespace
}  // namespace nkm::tool::test
