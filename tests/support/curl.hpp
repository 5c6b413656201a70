// One HTTPS request with curl (no proxy, any certificate), for tests that reach the built
// server as an outside client does.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tavren::test_support {

struct CurlAnswer {
  int status = 0;  // 0 when curl wrote no status line
  std::string body;
};

// `args` are curl's own (headers, method, body) and end with the URL.
inline CurlAnswer curl_https(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-sk", "--noproxy", "*", "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  const ChildOutcome run = run_program("/usr/bin/curl", all, inherited_environment());
  CurlAnswer answer;
  const auto cut = run.out.rfind('\n');
  if (cut == std::string::npos) return answer;
  answer.body = run.out.substr(0, cut);
  answer.status = std::atoi(run.out.c_str() + cut + 1);
  return answer;
}

}  // namespace tavren::test_support
