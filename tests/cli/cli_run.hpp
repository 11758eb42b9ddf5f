#pragma once
// Runs the built tonvale-cli as a technician would and keeps what it printed.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mva_builder.hpp"

namespace tvtest {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A text file under the temporary directory (a sim script, for instance); returns its path.
inline std::string text_file(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

// `tag` keeps the output files of different suites apart; `env` ("NAME=value ...") is set for the run.
inline CliRun run_cli(const std::string& args, const std::string& tag = "cli", const std::string& env = "") {
  const std::string out = temp_path(tag + ".out"), err = temp_path(tag + ".err");
  const std::string cmd = (env.empty() ? std::string() : "env " + env + " ") + std::string(TONVALE_CLI_PATH) + " " +
                          args + " >" + out + " 2>" + err + " </dev/null";
  const int status = std::system(cmd.c_str());
  CliRun r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace tvtest
