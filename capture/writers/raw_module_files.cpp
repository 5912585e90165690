/*
 * Splits a capture over one raw file and one thread a module, with a JSON index at the capture's
 * own path. Append hands each thread spans of the caller's words and raises `copy`; Run copies
 * them, turns `copy` into `write`, and clears that once the file has taken them. Append waits for
 * `write` to clear before it hands over a packet and for `copy` before it returns, so a module
 * holds one packet at most.
 */
#include "raw_module_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "error_text.h"
#include "output_file.h"
#include "raw_writer.h"
#include "writer_base.h"

namespace nkm::capture {

namespace {

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ModuleFilePath(const std::string& path, int slot) {
  char tag[8];
  std::snprintf(tag, sizeof tag, "-s%02d", slot);
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot in a folder's name or at the start of the file's is no extension: for slot 3, "a.b/run"
  // gives "a.b/run-s03" and "a/.run" gives "a/.run-s03".
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  if (!has_extension) return path + tag;
  return path.substr(0, dot) + tag + path.substr(dot);
}

std::vector<std::string> RawFilesOf(const std::string& path, const CaptureInfo& info) {
  std::vector<std::string> files{path};
  if (info.slots.size() < 2) return files;
  for (const int slot : info.slots) files.push_back(ModuleFilePath(path, slot));
  return files;
}

std::unique_ptr<CaptureWriter> RawModuleFiles::Open(const std::string& path,
                                                    const CaptureInfo& info, std::string& error) {
  std::unique_ptr<RawModuleFiles> writer(new RawModuleFiles(path, info));
  for (const int slot : info.slots) {
    CaptureInfo one = info;
    // With its slots cleared the info describes one module, so RawWriter::Open makes a plain file
    // instead of coming back here.
    one.slots.clear();
    one.slot = slot;
    auto module = std::make_unique<Module>();
    module->file = RawWriter::Open(ModuleFilePath(path, slot), one, error);
    if (module->file == nullptr) {
      writer.reset();
      for (const int made : info.slots) {
        // Only files made before the failure go: if slot 4 of 3, 4, 5 fails, just the file of slot
        // 3 is removed.
        if (made == slot) break;
        ::unlink(ModuleFilePath(path, made).c_str());
      }
      return nullptr;
    }
    writer->modules_.push_back(std::move(module));
  }
  if (!writer->WriteIndex(error)) {
    writer.reset();
    for (const std::string& file : RawFilesOf(path, info)) ::unlink(file.c_str());
    return nullptr;
  }
  // Threads start after the last step that returns null, so those returns have none to stop. Each
  // Module is on the heap, so the reference a thread holds stays good.
  for (auto& module : writer->modules_) {
    Module& m = *module;
    m.thread = std::thread([raw = writer.get(), &m] { raw->Run(m); });
  }
  return writer;
}

RawModuleFiles::~RawModuleFiles() {
  StopThreads();
}

void RawModuleFiles::StopThreads() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& module : modules_) {
    if (module->thread.joinable()) module->thread.join();
  }
}

void RawModuleFiles::Run(Module& module) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return module.copy || module.write || stopping_; });
    if (module.copy) {
      lock.unlock();
      // Copied without the lock, so that the modules copy side by side; Append does not return,
      // nor touch the spans, until `copy` is false.
      module.data.assign(module.from_data.begin(), module.from_data.end());
      module.marks.assign(module.from_marks.begin(), module.from_marks.end());
      lock.lock();
      module.copy = false;
      // Raised under the same lock that clears `copy`, so WaitForWrites cannot take the module for
      // idle in between.
      module.write = true;
      changed_.notify_all();
    }
    if (module.write) {
      lock.unlock();
      const bool written = module.file->Append(module.data, module.marks);
      lock.lock();
      if (!written && module.error.empty()) module.error = module.file->Error();
      module.write = false;
      changed_.notify_all();
      continue;
    }
    // Reached only with no work left, so a packet handed over before the stop is still written.
    if (stopping_) return;
  }
}

bool RawModuleFiles::WaitForWrites() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    for (const auto& module : modules_) {
      if (module->copy || module->write) return false;
    }
    return true;
  });
  for (const auto& module : modules_) {
    if (error_.empty() && !module->error.empty()) error_ = module->error;
  }
  return error_.empty();
}

bool RawModuleFiles::Append(const Frames& frames) {
  if (!AppendAllowed(finished_, frames, modules_.size(), error_)) return false;
  // The words of the packet before are written by now, or the threads fell
  // a whole packet behind: then this one waits for them.
  if (!WaitForWrites()) return false;
  {
    const std::lock_guard lock(mutex_);
    for (std::size_t m = 0; m < modules_.size(); ++m) {
      modules_[m]->from_data = frames.data(m);
      modules_[m]->from_marks = frames.marks(m);
      modules_[m]->copy = true;
    }
  }
  changed_.notify_all();
  // The frames are the caller's once this returns: wait for the copies.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    for (const auto& module : modules_) {
      if (module->copy) return false;
    }
    return true;
  });
  // A failed write of this packet shows at the next Append or in Finish, where WaitForWrites
  // collects the threads' errors.
  return error_.empty();
}

bool RawModuleFiles::Finish() {
  if (finished_) return error_.empty();
  finished_ = true;
  WaitForWrites();
  StopThreads();
  for (auto& module : modules_) {
    // The threads are joined by now, so nothing else uses the files. Each one is finished even
    // after an error, of which the first is kept.
    if (!module->file->Finish() && error_.empty()) error_ = module->file->Error();
  }
  return error_.empty();
}

bool RawModuleFiles::WriteIndex(std::string& error) const {
  nlohmann::json modules = nlohmann::json::array();
  for (const int slot : info_.slots) {
    modules.push_back({{"slot", slot}, {"file", BaseName(ModuleFilePath(path_, slot))}});
  }
  const nlohmann::json index = {
      {"format", "raw"},    {"in_step", true}, {"rate", info_.rate}, {"crate", info_.crate_serial},
      {"modules", modules},
  };
  std::unique_ptr<OutputFile> file = OutputFile::Open(path_, error);
  if (file == nullptr) return false;
  const std::string text = index.dump(2) + "\n";
  // Write leaves a text this short in the buffer, so a full disk shows only when Close flushes it.
  if (!file->Write(text.data(), text.size()) || !file->Close()) {
    error = file->Error();
    return false;
  }
  return true;
}

}  // namespace nkm::capture
