// Device strings that would drive a terminal if printed raw: shared by the
// simulated-bus and the real-libusb suites, so both feed the same bytes.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct HostileString {
  const char* name;
  std::string text;
};

inline std::vector<HostileString> hostile_strings() {
  using namespace std::string_literals;
  // 126 characters: the most a 255-byte string descriptor holds.
  std::string longest = std::string(118, 'A') + "\x1b]0;x\x07" + "Z";
  longest.resize(126, 'Z');
  return {
      {"osc 52 clipboard", "\x1b]52;c;cm0gLXJmIH4=\x07"},
      {"osc 0 title", "\x1b]0;owned\x07"},
      {"csi clear", "\x1b[2J\x1b[H"},
      {"carriage return", "PASS\rFAIL"},
      {"backspaces", "KL-1\b\b\b\bXXXX"},
      {"newline", "one\ntwo"},
      {"nul", "KL-1\0hidden"s},
      {"126 characters", longest},
  };
}

}  // namespace testsupport
