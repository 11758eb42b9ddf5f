#pragma once
// Reading a whole file named from outside (a firmware path, a path the page
// picked) without letting the name decide how the read behaves: only a regular
// file is read, it is opened without blocking, and no more than a cap is held.
// A FIFO without a writer would block its reader for good, /dev/zero would fill
// memory, and opening some devices has effects of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tv {

// The file at `path` (links followed) opened for reading, when it is a regular
// file of at most `cap` bytes. Anything else is refused before it is opened.
// Errors have kind FileRefused and the reason alone as their text: the
// system's words for an errno ("No such file or directory", "Is a directory"),
// msg::kNotRegularFile or msg::larger_than(cap); callers name the file.
Result<Fd> open_regular(const std::string& path, std::uint64_t cap);

// The same checks on a descriptor opened elsewhere with O_NONBLOCK (beneath a
// directory handle, say); on success the descriptor reads blocking again.
Status check_regular(int fd, std::uint64_t cap);

// Everything left to read, at most `cap` bytes: a file may grow after its size
// was checked. Errors as above.
Result<std::vector<std::uint8_t>> read_to_end(int fd, std::uint64_t cap);

// open_regular and read_to_end in one.
Result<std::vector<std::uint8_t>> read_regular(const std::string& path, std::uint64_t cap);

}  // namespace tv
