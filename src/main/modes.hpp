// The process's asynchronous body: one mode per run, chosen from the command line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/result.hpp"

namespace tavren {

// Parses the command line (parse_args; its CommandLineExit passes through) and runs the
// first mode that applies, in this order: health check, host-owner claim recovery,
// device scope change, backup, restore, serve. A mode's JSON result goes to standard
// output; its failure is the returned text. Runs on the runtime's workers.
boost::asio::awaitable<Result<void>> run(int argc, const char* const* argv);

}  // namespace tavren
