// The pieces of the JSON-lines transport that judge input: reading bounded
// lines and decoding one request line. Shared by the transport and its fuzz
// target.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/strict_json.h"
#include "core/tasks/json.h"

namespace sorvik {

// Reads lines of at most `limit` bytes. A longer line is read to its end in
// pieces of `chunk` bytes and dropped, so it never sits in memory whole.
// Reads never wait for more than the rest of the current line.
class LineReader {
public:
    enum class Status { Line, TooLong, End };

    explicit LineReader(std::istream& in, std::size_t limit = kMaxRequestBytes,
                        std::size_t chunk = std::size_t{64} << 10);

    // The next line without its newline; a last line without one counts.
    Status next(std::string& line);

private:
    std::istream& in_;
    std::size_t limit_;
    std::vector<char> chunk_;
};

struct RpcRequest {
    Json id;  // null when absent
    std::string cmd;
    Json args;  // always an object
};

// Decodes `{"id": ID, "cmd": NAME, "args": OBJECT}`. On failure the answer is
// an "invalid request: ..." message and `id` holds the request's id when it
// could be read (null otherwise).
Result<RpcRequest> parse_rpc_request(std::string_view line, Json& id);

// Whether the line holds only spaces, tabs and carriage returns (skipped).
bool blank_line(std::string_view line);

}  // namespace sorvik
