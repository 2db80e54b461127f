// The vesk-testbed program as a child process: started with a pipe on its standard input
// (closing it ends the program), its start line read from its standard output, and its
// control port spoken to one line at a time.
#pragma once

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarn::client::test {

class TestbedProcess {
public:
    // Starts the program with `args`; empty `error()` on success.
    explicit TestbedProcess(const std::string& path, std::vector<std::string> args = {}) {
        // Built before the fork: the child only calls what is safe after it.
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            error_ = "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        start_line_ = read_line(std::chrono::seconds(20));
        if (start_line_.empty()) error_ = "no start line from " + path;
    }
    ~TestbedProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        stop_waiting();
        if (stdout_ >= 0) ::close(stdout_);
    }
    // Ends the program at once, as a crash would.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        control_.reset();
    }
    TestbedProcess(const TestbedProcess&) = delete;
    TestbedProcess& operator=(const TestbedProcess&) = delete;

private:
    void stop_waiting() {
        if (pid_ > 0) {
            for (int i = 0; i < 500; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
    }

public:
    const std::string& error() const { return error_; }
    const std::string& start_line() const { return start_line_; }
    // A text member of the start line, e.g. "media" or "access_key".
    std::string field(const std::string& name) const {
        const std::string key = "\"" + name + "\": \"";
        auto at = start_line_.find(key);
        if (at == std::string::npos) return {};
        at += key.size();
        return start_line_.substr(at, start_line_.find('"', at) - at);
    }
    std::uint16_t port_of(const std::string& name) const {
        const std::string addr = field(name);
        return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    }

    // One control command and its answer line.
    std::string control(const std::string& line) {
        if (!control_) {
            control_.emplace(io_);
            control_->connect({asio::ip::make_address("127.0.0.1"), port_of("control")});
        }
        asio::write(*control_, asio::buffer(line + "\n"));
        std::size_t n = asio::read_until(*control_, asio::dynamic_buffer(control_buffer_), '\n');
        std::string answer = control_buffer_.substr(0, n - 1);
        control_buffer_.erase(0, n);
        return answer;
    }

private:
    std::string read_line(std::chrono::seconds limit) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(stdout_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return {};
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string start_line_;
    std::string error_;
    asio::io_context io_;
    std::optional<asio::ip::tcp::socket> control_;
    std::string control_buffer_;
};

}  // namespace zarn::client::test
