// --port-file, the one way scripts and tests find a server on a port the
// system picked: the whole port and nothing else, in place once the server
// has said where it listens, gone once the server is, and a file that cannot
// be written stops the start with the reason.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/wire_client.h"
#include "server_process.h"

extern char** environ;

namespace nkm::test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// A folder of this test's own, removed with what is left in it.
class Folder {
 public:
  Folder() {
    std::string path = ::testing::TempDir() + "nkm-port-file-XXXXXX";
    if (::mkdtemp(path.data()) != nullptr) path_ = path;
  }
  ~Folder() {
    for (const std::string& name : FolderEntries(path_)) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ServerPortFile, HoldsThePortTheServerListensOnAndGoesWithTheServer) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string port_file = folder.path() + "/server.port";
  // A longer text of an earlier run is replaced whole, not written over.
  std::ofstream(port_file) << "123456789 stale\n";
  const std::string out_path = folder.path() + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string program = ProgramPath("nkm-crate-server");
  std::vector<std::string> arguments = {program, "--port", "0", "--port-file", port_file};
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The stale text goes at once, whole, for the port and a newline.
  std::string text = "123456789 stale\n";
  for (int i = 0; i < 2000 && text == "123456789 stale\n"; ++i) {
    ::usleep(5000);
    text = ReadAll(port_file);
  }
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n') << text;
  const unsigned long parsed = std::stoul(text);
  ASSERT_TRUE(parsed >= 1 && parsed <= 65535) << text;
  const auto port = static_cast<uint16_t>(parsed);
  std::string error;
  EXPECT_EQ(WaitForPortFile(port_file, pid, 1000, error), port) << error;
  EXPECT_EQ(ReadAll(port_file), std::to_string(port) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(port_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "readable by whoever reads the folder";
  // Nothing of the write is left beside it.
  std::vector<std::string> names = FolderEntries(folder.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out", "server.port"}));

  ctl::WireClient client;
  EXPECT_TRUE(client.ConnectAs(wire::ClientRole::kCrateClient, "127.0.0.1", port, 5000, error))
      << "nothing answers on the port in the file: " << error;
  client.Close();

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(ReadAll(out_path).find("127.0.0.1:" + std::to_string(port) + " "), std::string::npos)
      << "the start-up line names the same port: " << ReadAll(out_path);
  EXPECT_NE(::access(port_file.c_str(), F_OK), 0) << "the port file outlived the server";
}

// A server started on a port the system picks, its output thrown away.
pid_t SpawnServer(const std::string& port_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string program = ProgramPath("nkm-crate-server");
  std::vector<std::string> arguments = {program, "--port", "0", "--port-file", port_file};
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool EndsCleanly(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ServerPortFile, AServerThatEndsLeavesTheFileAnotherServerPutThere) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string port_file = folder.path() + "/server.port";
  std::string error;
  const pid_t first = SpawnServer(port_file);
  ASSERT_GT(first, 0);
  const int first_port = WaitForPortFile(port_file, first, 10000, error);
  ASSERT_GT(first_port, 0) << error;
  // The second one's file is renamed onto the first's once it listens.
  const pid_t second = SpawnServer(port_file);
  ASSERT_GT(second, 0);
  const std::string first_text = std::to_string(first_port) + "\n";
  std::string second_text = first_text;
  for (int i = 0; i < 2000 && second_text == first_text; ++i) {
    ::usleep(5000);
    second_text = ReadAll(port_file);
  }
  ASSERT_NE(second_text, first_text) << "the second server published no port";
  const int second_port = WaitForPortFile(port_file, second, 1000, error);
  ASSERT_EQ(std::to_string(second_port) + "\n", second_text) << error;

  EXPECT_TRUE(EndsCleanly(first));
  EXPECT_EQ(ReadAll(port_file), std::to_string(second_port) + "\n")
      << "the first server took the second one's port file with it";
  EXPECT_TRUE(EndsCleanly(second));
  EXPECT_NE(::access(port_file.c_str(), F_OK), 0) << "the port file outlived its server";
}

TEST(ServerPortFile, AFileThatCannotBeWrittenStopsTheStartWithTheReason) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  struct Case {
    std::string path;
    const char* reason;
    bool listened;  // whether the failure comes after the start-up line
  };
  const std::vector<Case> cases = {
      {folder.path() + "/no-such-folder/server.port", "No such file or directory", false},
      // A folder in the way of the rename.
      {folder.path(), "Is a directory", true},
  };
  for (const Case& c : cases) {
    std::string output;
    const int code =
        RunProgram({ProgramPath("nkm-crate-server"), "--port", "0", "--port-file", c.path}, output);
    EXPECT_EQ(code, 1) << c.path << ": " << output;
    EXPECT_NE(output.find("--port-file"), std::string::npos) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    if (!c.listened) {
      EXPECT_EQ(output.find("listening on"), std::string::npos)
          << "no one is told of a server that is not there: " << output;
    }
  }
  EXPECT_TRUE(FolderEntries(folder.path()).empty()) << "a failed write leaves nothing behind";
}

}  // namespace
}  // namespace nkm::test
