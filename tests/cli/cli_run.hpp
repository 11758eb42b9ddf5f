#pragma once
// Runs the built tonvale-cli as a technician would and keeps what it printed.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

// `tag` keeps the output files of different suites apart.
inline CliRun run_cli(const std::string& args, const std::string& tag = "cli") {
  const std::string out = temp_path(tag + ".out"), err = temp_path(tag + ".err");
  const std::string cmd = std::string(TONVALE_CLI_PATH) + " " + args + " >" + out + " 2>" + err;
  const int status = std::system(cmd.c_str());
  CliRun r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace tvtest
