// What a capture path names before anything is written to it: a plain file
// (made if it is not there), or a stream (standard output, a device, a FIFO)
// beside which nkm makes no other file: /dev/null.events or
// /dev/full-0001.sr would be files on the device's folder, not the device.
#pragma once

#include <string>

namespace nkm::capture {

// True for "-" and for a device, a FIFO or a socket there (through a link
// too); false for a plain file and a path not there yet, which a capture
// makes as one, and for a folder, whose open fails with its own reason.
bool IsStreamOrDevice(const std::string& path);

// Whether the plain file at `path` can be created or written now, tried
// without changing it: a file made for the trial is removed again. False,
// and the reason an open would give in `error`, when it cannot.
bool CanCreateFile(const std::string& path, std::string& error);

}  // namespace nkm::capture
