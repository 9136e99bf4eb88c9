// The JSON-lines transport run in process as a conversation: requests are
// written one at a time while it runs, and the test waits for the lines it
// expects (an answer, an event) before it writes the next.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <ext/stdio_filebuf.h>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks/json.h"
#include "host/rpc/rpc_host.h"

namespace sorvik::test {

class RpcSession {
public:
    RpcSession() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        to_host_ = in[1];
        from_host_ = out[0];
        host_ = std::thread([this, in_fd = in[0], out_fd = out[1]] {
            __gnu_cxx::stdio_filebuf<char> buf(in_fd, std::ios::in);
            std::istream input(&buf);
            std::FILE* output = ::fdopen(out_fd, "w");
            exit_code_ = run_rpc_host({}, input, output);
            std::fclose(output);
        });
        reader_ = std::thread([this] {
            std::string text;
            char chunk[4096];
            for (;;) {
                ssize_t n = ::read(from_host_, chunk, sizeof chunk);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) {
                    if (chunk[i] != '\n') {
                        text.push_back(chunk[i]);
                        continue;
                    }
                    std::lock_guard lock(mutex_);
                    lines_.push_back(Json::parse(text));
                    text.clear();
                    arrived_.notify_all();
                }
            }
        });
    }
    ~RpcSession() { finish(); }

    void send(int id, const std::string& cmd, const Json& args) {
        std::string line = to_json_text(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
        ASSERT_EQ(::write(to_host_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The first line (in order, not taken before) that matches; nothing after
    // a time limit that no working run reaches.
    std::optional<Json> take(const std::function<bool(const Json&)>& match) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (auto it = lines_.begin(); it != lines_.end(); ++it)
                if (match(*it)) {
                    found = *it;
                    lines_.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<Json> answer(int id) {
        return take([id](const Json& l) { return l.contains("id") && l["id"] == id; });
    }
    std::optional<Json> event(const std::string& name) {
        return take([&](const Json& l) { return l.value("event", "") == name; });
    }

    // Ends the input, waits for the transport to finish, and gives the lines
    // not taken.
    std::vector<Json> finish() {
        if (to_host_ >= 0) {
            ::close(to_host_);
            to_host_ = -1;
            host_.join();
            reader_.join();
            ::close(from_host_);
            EXPECT_EQ(exit_code_, 0);
        }
        std::lock_guard lock(mutex_);
        return std::vector<Json>(lines_.begin(), lines_.end());
    }

private:
    int to_host_ = -1;
    int from_host_ = -1;
    int exit_code_ = -1;
    std::thread host_, reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Json> lines_;
};

}  // namespace sorvik::test
