// The headless transport of the command core: JSON lines on stdin/stdout.
//
//   in:  {"id": ID, "cmd": NAME, "args": OBJECT}      one request per line
//   out: {"id": ID, "ok": VALUE} | {"id": ID, "error": MESSAGE, "kind": KIND}
//        {"event": NAME, "payload": VALUE}
//
// Requests are handled one at a time, in order. At the end of input the host
// waits until every started task has ended, then returns 0.
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace sorvik {

// launch_args: the program's command line after "--" (for get_pending_launch).
int run_rpc_host(const std::vector<std::string>& launch_args, std::istream& in, std::FILE* out);

}  // namespace sorvik
