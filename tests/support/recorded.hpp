#pragma once
// Files in tests/fixtures that C++ tests record and the page's tests read: a
// fresh recording must equal the committed file line by line, so a change on
// either side fails a test. TONVALE_UPDATE_FIXTURES=1 writes them anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tvtest {

inline bool updating_fixtures() {
  const char* update = std::getenv("TONVALE_UPDATE_FIXTURES");
  return update != nullptr && std::string(update) == "1";
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares `fresh` with the file at `path`, or writes it there when updating.
inline void check_recorded(const std::string& path, const std::vector<std::string>& fresh) {
  if (updating_fixtures()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& line : fresh) out << line << '\n';
    ASSERT_TRUE(out.good()) << path;
    return;
  }
  const auto kept = read_lines(path);
  ASSERT_FALSE(kept.empty()) << path << " is missing: run with TONVALE_UPDATE_FIXTURES=1";
  for (std::size_t i = 0; i < std::max(kept.size(), fresh.size()); ++i) {
    ASSERT_EQ(i < fresh.size() ? fresh[i] : "(end)", i < kept.size() ? kept[i] : "(end)")
        << path << " line " << i + 1 << " differs (TONVALE_UPDATE_FIXTURES=1 records it anew)";
  }
}

}  // namespace tvtest
