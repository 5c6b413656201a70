// The command line of tavren-knowledge-server and its environment fallbacks.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace CLI {
class App;
}

namespace tavren {

// The parsed command line, fields in the order of the help text. Absent options are
// nullopt (or the documented default); paths are kept as given.
struct Args {
  boost::asio::ip::tcp::endpoint bind;
  std::string data_dir;
  std::optional<std::string> model_dir;
  std::optional<std::string> health_check;
  std::optional<std::string> recover_host_owner_claim;
  std::optional<std::string> host_owner_device;
  std::optional<std::string> host_owner_scope;
  std::optional<std::string> backup_output;
  std::vector<std::string> backup_recipient;  // command-line order
  std::optional<std::string> restore_input;
  std::optional<std::string> restore_identity_file;
  std::optional<std::string> restore_mode;
};

// Thrown by parse_args when the process must end before any mode runs: after the help
// or version text (status 0) or a command-line error (status 2) has been printed.
struct CommandLineExit {
  int status;
};

// The command-line definition, writing into `args` when parsed. `args` must outlive the
// returned parser.
std::unique_ptr<CLI::App> build_args_command(Args& args);

// Parses `argv` (argv[0] is the program) with the environment fallbacks. The help text
// and the version line go to `out`, a command-line error with the usage to `err`; either
// way CommandLineExit is thrown with the process's exit status.
Args parse_args(int argc, const char* const* argv, std::ostream& out = std::cout,
                std::ostream& err = std::cerr);

}  // namespace tavren
