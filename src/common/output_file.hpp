#pragma once
// Files the tool writes for the user (an events log, a USB trace, a production
// record, a downloaded firmware): the name is taken from outside, so what it
// names decides what may be done to it. A regular file or a missing name is
// written; a FIFO or a character device (/dev/null, /dev/stdout, a terminal)
// is written through and never replaced; anything else is refused. Nothing is
// opened in a way that can block, and every write and close error is kept.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tv {

enum class OutputKind {
  Missing,  // nothing there yet: created
  Regular,  // a regular file (links followed)
  Stream,   // a FIFO or a character device: written through as it is
};

// What `path` names for an output, links followed. Refused (kind Invalid, the
// reason alone as text): a directory, a block device or socket, and a link
// that leads nowhere (writing through it would create a file wherever it points).
Result<OutputKind> output_kind(const std::string& path);

// Whether two names reach the same file (device and inode, links and hard
// links included). Names that do not exist yet are compared as paths.
bool same_file(const std::string& a, const std::string& b);

enum class OutputMode { Truncate, Append };

// One output file, written line by line from any thread. Its first failure
// is kept and ends the writing; close() reports it.
class OutputFile {
 public:
  // A FIFO's reader that takes in nothing for this long is given up on: the
  // job that writes must not hang on a log.
  static constexpr int kStallMs = 2000;

  // `what` names the output in error texts ("events file"). A FIFO without a
  // reader is refused at once. Errors: kind Invalid,
  // "cannot write the {what} {path}: {reason}".
  static Result<std::shared_ptr<OutputFile>> open(std::string what, const std::string& path, OutputMode mode);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `bytes`, unless an earlier write failed or the file is closed.
  void write(std::string_view bytes);
  // Syncs a regular file and closes; the first failure of any write or of the
  // close itself, kind Output. Later calls answer the same.
  Status close();
  // The first failure so far, without closing.
  Status status() const;

  const std::string& path() const { return path_; }

 private:
  OutputFile(std::string what, std::string path, Fd fd, bool stream);
  void fail(const std::string& why);  // with mu_ held

  std::string what_;
  std::string path_;
  bool stream_;
  mutable std::mutex mu_;
  Fd fd_;
  std::optional<Error> error_;
};

}  // namespace tv
