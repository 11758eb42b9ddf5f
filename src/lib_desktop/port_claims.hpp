#pragma once
// Which unit (by USB port path) the window's single flash job holds and which
// the station holds, so that neither starts on a unit the other is flashing.
// A restart changes a unit's address, never its port, so the port names it
// for its whole life.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace app_lib {

enum class Holder { Flash, Station };

class PortClaims {
 public:
  // Takes `port` for `who`; kind Busy, with the text that names the other
  // holder, when the other one has it. Taking a port twice is harmless.
  tv::Status claim(const std::string& port, Holder who);
  // Gives `port` back, if `who` holds it.
  void release(const std::string& port, Holder who);

 private:
  std::mutex mu_;
  std::map<std::string, Holder> held_;
};

// Holds a port for the flash job until it goes out of scope.
class FlashClaim {
 public:
  FlashClaim() = default;
  FlashClaim(PortClaims* claims, std::string port) : claims_(claims), port_(std::move(port)) {}
  FlashClaim(FlashClaim&& o) noexcept : claims_(std::exchange(o.claims_, nullptr)), port_(std::move(o.port_)) {}
  FlashClaim& operator=(FlashClaim&& o) noexcept;
  FlashClaim(const FlashClaim&) = delete;
  FlashClaim& operator=(const FlashClaim&) = delete;
  ~FlashClaim();

 private:
  PortClaims* claims_ = nullptr;
  std::string port_;
};

}  // namespace app_lib
