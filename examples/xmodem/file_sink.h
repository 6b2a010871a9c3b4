// Where the receivers put what arrives: a directory, and in it one file at a time, written
// under a temporary name of the receiver's own and given its name only once complete, so that a
// transfer that fails (a full disk, a file-size limit, the sender gone, an interrupt) leaves
// whatever was under that name as it was and no partial file beside it. file_sink_posix.cpp holds
// the POSIX form (the *at calls on the directory's descriptor), file_sink_win32.cpp the Windows
// one (the directory held by a handle); the build takes one. Internal to the protocol library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "examples/xmodem/xmodem.h"

namespace xmodem {

class FileSink {
 public:
  FileSink();
  // A file that was begun and not finished is removed.
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Each returns an empty text on success, else the reason in the system's words, the name it
  // concerns first ("out.bin: No space left on device").

  // The directory the files go to.
  std::string OpenDirectory(const std::string& dir);
  // A new file that is to become name (one component) in the directory. What name holds now is
  // never opened: a regular file is replaced at Finish under kReplace, the new file having its
  // permissions, and refused now (and at Finish, should one appear meanwhile) under kRefuse;
  // anything else (a symbolic link, a FIFO, a directory, an empty name, . or ..) is refused. Its
  // reasons name the file as label, when given, else as name.
  std::string Begin(const std::string& name, Existing existing, const std::string& label = {});
  std::string Write(const uint8_t* data, size_t n);
  // Closes the file, sets its modification time when given, and gives it its name, the data on
  // the disk before (fsync) and the name after.
  std::string Finish(std::optional<int64_t> mtime = std::nullopt);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A local path as the directory it is in and its last component: "a/b.bin" is "a" and "b.bin",
// "b.bin" is "." and "b.bin" (on Windows '\' separates too, "C:\b.bin" is "C:\" and "b.bin",
// "C:b.bin" is "C:." and "b.bin").
std::pair<std::string, std::string> SplitPath(const std::string& path);

}  // namespace xmodem
