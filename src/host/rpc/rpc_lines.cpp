/*
 * Implements the input side of the JSON-lines transport. LineReader pulls one line at a time from
 * a stream in fixed-size chunks. It keeps at most `limit` bytes and drains the rest of an overlong
 * line without storing it. parse_rpc_request turns a line's text into an RpcRequest and reports
 * the id whenever it could be read, even when decoding fails. blank_line lets the caller skip
 * lines that hold only whitespace.
 */
#include "host/rpc/rpc_lines.h"

namespace sorvik {

// istream::get with a count of n reads at most n-1 characters. A chunk of 1 would read nothing on
// every call and never advance, hence the minimum of 2.
LineReader::LineReader(std::istream& in, std::size_t limit, std::size_t chunk)
    : in_(in), limit_(limit), chunk_(chunk < 2 ? 2 : chunk) {}

// Each get call stops before a newline or when the chunk is full. For example, with limit 10 and
// chunk 4, each call reads 3 bytes; after four calls the line would hold 12 bytes, so it is marked
// too long and the remaining chunks are only drained.
LineReader::Status LineReader::next(std::string& line) {
    line.clear();
    bool any = false;
    bool too_long = false;
    auto done = [&] { return too_long ? Status::TooLong : Status::Line; };
    for (;;) {
        // get with a delimiter leaves the newline in the stream, and it sets failbit when it
        // extracts nothing, which is why clear() follows.
        in_.get(chunk_.data(), static_cast<std::streamsize>(chunk_.size()), '\n');
        const auto n = static_cast<std::size_t>(in_.gcount());
        if (n > 0) {
            any = true;
            if (!too_long && line.size() + n > limit_) {
                too_long = true;
                // Swapping with an empty string releases the buffer's capacity, not just its
                // contents.
                std::string().swap(line);
            }
            if (!too_long) line.append(chunk_.data(), n);
        }
        // Input that ends without a newline still yields its last line. End is returned only when
        // nothing was read at all.
        if (in_.bad() || in_.eof()) return any ? done() : Status::End;
        in_.clear();  // when nothing was read, the next character is the newline
        // Consuming the newline here ends the line. Any other next character means the chunk
        // filled up and the line goes on.
        if (in_.peek() == '\n') {
            in_.ignore();
            return done();
        }
        // Input can end right after a full chunk. peek then hits end of file with no newline left
        // to find.
        if (in_.eof()) return any ? done() : Status::End;
    }
}

Result<RpcRequest> parse_rpc_request(std::string_view line, Json& id) {
    // Reset first, so a failure before the id is found reports null, not a value left over from an
    // earlier call.
    id = nullptr;
    // The size is checked before parsing, so oversized text is never handed to the JSON parser.
    if (line.size() > kMaxRequestBytes)
        return fail(std::string("invalid request: ") + kRequestTooLong);
    auto parsed = parse_json_strict(line);
    if (!parsed) return fail("invalid request: " + parsed.message());
    Json& request = *parsed;
    if (!request.is_object()) return fail("invalid request: expected a JSON object");
    // The id is taken before `cmd` is checked, so errors about `cmd` or `args` still carry the
    // request's id.
    if (request.contains("id")) id = strip_duplicate_markers(request["id"]);
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string())
        return fail("invalid request: missing string member \"cmd\"");
    RpcRequest out;
    out.id = id;
    out.cmd = cmd->get<std::string>();
    // A missing or null `args` becomes an empty object, which keeps RpcRequest::args an object in
    // every case. Any other non-object is rejected.
    out.args = Json::object();
    auto given = request.find("args");
    if (given != request.end() && !given->is_null()) {
        if (!given->is_object()) return fail("invalid request: \"args\" must be an object");
        out.args = std::move(*given);
    }
    return out;
}

// An empty line counts as blank.
bool blank_line(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r') return false;
    return true;
}

}  // namespace sorvik
