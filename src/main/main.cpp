#include <cstdio>
#include <exception>
#include <string>

#include "lib/runtime.hpp"
#include "main/args.hpp"
#include "main/modes.hpp"
#include "service/ort_api.hpp"

namespace {

// An internal fatal error: no mode result, a line on standard error, status 101.
int fatal(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %s\n", text.c_str());
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  tavren::ort::disable_telemetry();
  auto runtime = tavren::Runtime::create();
  if (!runtime) return fatal("Failed building the Runtime: " + runtime.error().message);

  int status = 0;
  try {
    auto result = (*runtime)->block_on(tavren::run(argc, argv));
    if (!result) {
      // A failure to write this line is ignored: there is nowhere left to report it.
      std::fputs(("Error: " + result.error().message + "\n").c_str(), stderr);
      status = 1;
    }
  } catch (const tavren::CommandLineExit& exit) {
    status = exit.status;
  } catch (const std::exception& error) {
    return fatal(error.what());
  }
  std::fflush(stdout);
  return status;
}
