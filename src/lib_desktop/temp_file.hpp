#pragma once
// Where firmware that does not come from a picked file is kept:
// {private folder}/cloud_firmware.mva. Each process (each window, each
// tonvale-cli) gets a folder of its own, so nobody else's download or dropped
// file can replace the firmware a technician is about to flash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace app_lib {

inline constexpr const char* kTempFirmwareName = "cloud_firmware.mva";
// The private folder's name before mkdtemp fills in the X's.
inline constexpr const char* kTempFolderPattern = "tonvale-XXXXXX";

// $TMPDIR, or the shared /tmp when that is unset or empty, when `given` is
// empty; else `given`. One that is not an existing directory is an error:
// quietly falling back would put the file where nobody asked for it.
tv::Result<std::filesystem::path> usable_temp_dir(const std::filesystem::path& given);

// A private folder (0700) made with mkdtemp under the temporary directory the
// first time something is stored, and removed with everything in it when its
// owner ends (or on remove()). A folder or link someone planted under the
// temporary directory is never used: mkdtemp makes a new name or fails.
class FirmwareFolder {
 public:
  // `parent`: the temporary directory, as usable_temp_dir takes it.
  explicit FirmwareFolder(std::filesystem::path parent = {}) : parent_(std::move(parent)) {}
  ~FirmwareFolder() { remove(); }
  FirmwareFolder(const FirmwareFolder&) = delete;
  FirmwareFolder& operator=(const FirmwareFolder&) = delete;

  // Replaces cloud_firmware.mva in the folder (made now if there is none yet,
  // or if it has disappeared) with `size` bytes. Answers the file's full path,
  // invalid UTF-8 replaced. An error is the system's reason alone.
  tv::Result<std::string> store(const std::uint8_t* data, std::size_t size);

  // The folder, once made.
  std::optional<std::filesystem::path> path() const;

  // Removes the folder and what it holds; the next store makes a new one.
  void remove();
  // The folder outlives this object: its file's path was handed to someone
  // who reads it after this process has ended (the CLI's download).
  void keep();

 private:
  tv::Result<std::filesystem::path> folder_locked();

  const std::filesystem::path parent_;
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> folder_;
};

// Store bytes (any length, even none) as the temporary firmware file.
tv::Result<std::string> save_temp_mva(const std::vector<std::uint8_t>& bytes, FirmwareFolder& folder);

// Replaces dir/name atomically: a uniquely named sibling is written, synced and
// renamed over it, so a symbolic link at the fixed name is replaced, never followed,
// and a failed write leaves the earlier file whole. The file is its owner's alone
// (0600). An error is the system's reason alone ("Is a directory").
tv::Status replace_file_atomically(const std::filesystem::path& dir, const std::string& name, const std::uint8_t* data,
                                   std::size_t size);

}  // namespace app_lib
