// What a capture path names before anything is written to it: a plain file
// (made if it is not there), or a stream (standard output, a device, a FIFO)
// beside which no other file can be made, since /dev/null.events or
// /dev/full-0001.sr would be files on the device's folder, not the device.
#pragma once

#include <string>

namespace nkm::capture {

// False for "-" and for a path that is there and is no plain file; true for
// a plain file and for a path not there yet, which a capture makes as one.
bool NamesPlainFile(const std::string& path);

// Whether the plain file at `path` can be created or written now, tried
// without changing it: a file made for the trial is removed again. False,
// and the reason an open would give in `error`, when it cannot.
bool CanCreateFile(const std::string& path, std::string& error);

}  // namespace nkm::capture
