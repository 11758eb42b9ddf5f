#include "lib_desktop/temp_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/text.hpp"

namespace app_lib {

namespace {

namespace fs = std::filesystem;

// The page shows a failed write as the system's reason alone.
std::string io_error_text(int e) {
  return std::generic_category().message(e);
}

// Ours, a real directory (not a link to one) and still private.
bool is_our_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

tv::Result<fs::path> usable_temp_dir(const fs::path& given) {
  fs::path dir = given;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  struct stat st {};
  int e = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    e = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    e = ENOTDIR;
  }
  if (e != 0) {
    return tv::err(
        fmt::format("temporary directory {} is not usable: {}", tv::utf8_lossy(dir.string()), io_error_text(e)));
  }
  return dir;
}

tv::Result<fs::path> FirmwareFolder::folder_locked() {
  // A folder that went away meanwhile (a cleaner of old temporary files) is made anew.
  if (folder_ && is_our_folder(*folder_)) return *folder_;
  folder_.reset();
  TV_ASSIGN_OR_RETURN(const fs::path dir, usable_temp_dir(parent_));
  std::string name = (dir / kTempFolderPattern).string();
  // mkdtemp picks an unused name and creates it 0700: nothing planted there beforehand is used.
  if (::mkdtemp(name.data()) == nullptr) {
    return tv::err(
        fmt::format("cannot create a private folder in {}: {}", tv::utf8_lossy(dir.string()), io_error_text(errno)));
  }
  // The umask may have taken bits from the owner too; the folder is ours alone either way.
  if (::chmod(name.c_str(), 0700) != 0) {
    const int e = errno;
    ::rmdir(name.c_str());
    return tv::err(io_error_text(e));
  }
  folder_ = fs::path(name);
  return *folder_;
}

tv::Result<std::string> FirmwareFolder::store(const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lk(mu_);
  TV_ASSIGN_OR_RETURN(const fs::path dir, folder_locked());
  TV_TRY(replace_file_atomically(dir, kTempFirmwareName, data, size));
  return tv::utf8_lossy((dir / kTempFirmwareName).string());
}

std::optional<fs::path> FirmwareFolder::path() const {
  std::lock_guard<std::mutex> lk(mu_);
  return folder_;
}

void FirmwareFolder::remove() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!folder_) return;
  // Only what we made: a folder that is no longer ours is left to whoever owns it.
  if (is_our_folder(*folder_)) {
    std::error_code ec;
    fs::remove_all(*folder_, ec);
  }
  folder_.reset();
}

void FirmwareFolder::keep() {
  std::lock_guard<std::mutex> lk(mu_);
  folder_.reset();
}

tv::Result<std::string> save_temp_mva(const std::vector<std::uint8_t>& bytes, FirmwareFolder& folder) {
  return folder.store(bytes.data(), bytes.size());
}

tv::Status replace_file_atomically(const fs::path& dir, const std::string& name, const std::uint8_t* data,
                                   std::size_t size) {
  const auto target = dir / name;
  std::string tmpl = (dir / ("." + name + ".XXXXXX")).string();
  // mkostemp creates with O_EXCL, mode 0600: a name planted by someone else is never reused.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return tv::err(io_error_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return tv::err(io_error_text(e));
  };
  // mkostemp's 0600 stays: the file is only ever read by this process, and asking
  // for the umask would change it process-wide for a moment, so a file another
  // thread created meanwhile could come out world-writable.
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return tv::err(io_error_text(e));
  }
  // rename replaces the directory entry itself: a symbolic link there is not followed.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return tv::err(io_error_text(e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace app_lib
