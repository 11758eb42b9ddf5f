/*
 * Hands control to app_lib::run and exits with 0 once it returns.
 */
#include "shell/run.hpp"

int main() {
  app_lib::run();
  return 0;
}
