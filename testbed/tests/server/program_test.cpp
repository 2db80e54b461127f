// The vesk-testbed program: its start line, its options, and its end on the end of its
// standard input or on SIGTERM.
#include "zarn/common/token/access_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The program as a child process with its standard input and output on pipes.
class Program {
public:
    // Runs the program as a child process. The child moves the pipe ends onto its standard input
    // and output, then closes all four original descriptors. Closing in[1] there matters:
    // otherwise the child would hold a write end of its own input, and close_stdin() could never
    // bring it to the end of its input. Exit code 127 stands for an execv that returned.
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            // argv holds pointers into `program` and `args`. Both stay alive until execv replaces
            // the process. The array is the program path, then the given arguments, then the
            // nullptr that ends it.
            std::string program = VESK_TESTBED_PROGRAM;
            argv.push_back(program.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        // The parent closes the child's ends. Once the child exits, no writer of `out` is left, so
        // a read returns 0 and line() stops at once instead of running to its deadline.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Closing standard input first lets a program that ends on its input exit by itself. If wait()
    // never recorded a status, the child is killed and reaped so it does not outlive the test. The
    // pid_ > 0 check skips this when fork failed.
    ~Program() {
        close_stdin();
        if (stdout_ >= 0) close(stdout_);
        if (!status_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The first line of standard output (without its end), nullopt when none came in time.
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        // Keeps reading into one buffer until it holds a newline. Any text after the first line is
        // dropped with the buffer. poll gets only the time that is left: with a 10 s limit and 3 s
        // gone, it waits at most 7000 ms. A poll timeout or interruption loops back to check the
        // deadline again. A read of 0 or an error means the child's output is gone, and gives
        // nullopt at once.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string text;
        for (;;) {
            if (auto eol = text.find('\n'); eol != std::string::npos) return text.substr(0, eol);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    // Marking the descriptor -1 makes repeated calls harmless, so a test and the destructor can
    // both call it.
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    // The exit status once the program ended, nullopt when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
        // Polls waitpid with WNOHANG every 20 ms. The deadline is checked only after a try, so
        // even a zero limit reaps a child that already ended. The status is cached in status_.
        // Later calls then return it at once, and the destructor knows not to kill a process that
        // was already reaped.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

private:
    // Stays -1 when fork failed, which the destructor's pid_ > 0 check relies on.
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::optional<int> status_;
};

// Sends one line to the control port and reads the answer line.
std::string ask(uint16_t port, const std::string& line) {
    // Connects to the loopback address on `port` and writes the line with a newline. It reads one
    // byte at a time so nothing past the answer's newline is consumed. The answer comes back
    // without its newline, and is cut short by end of stream or an error. A failed connect gives
    // the text "connect failed", which then fails the caller's comparison.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return "connect failed";
    }
    const std::string out = line + "\n";
    EXPECT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
}

// The groups are 1 the media port, 2 the gateway port, 3 the 44-character access key and 4 the
// control port. regex_match needs the whole line to match, so field order, spacing and quoting are
// all fixed.
const std::regex kStartLine(
    R"re(\{"media": "127\.0\.0\.1:(\d+)", "gateway": "http://127\.0\.0\.1:(\d+)/", "access_key": "([A-Za-z0-9+/]{44})", "control": "127\.0\.0\.1:(\d+)"\})re");

TEST(Program, PrintsItsLineAndEndsWithItsInput) {
    Program p({});
    auto line = p.line();
    ASSERT_TRUE(line) << "no start line";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, kStartLine)) << *line;
    // The key must also parse as an access key, not just match the character pattern.
    EXPECT_TRUE(zarn::token::parse_access_key(m[3].str()));
    const auto control = static_cast<uint16_t>(std::stoi(m[4].str()));
    EXPECT_EQ(ask(control, "PING"), "OK");
    // INFO must answer "OK " followed by the exact start line.
    EXPECT_EQ(ask(control, "INFO"), "OK " + *line);
    p.close_stdin();
    auto status = p.wait();
    ASSERT_TRUE(status) << "still running after the end of its input";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(Program, EndsOnSignals) {
    // Each signal gets a fresh child. The test waits for the start line first so the signal
    // reaches a program that has finished starting. Only a normal exit is required here, not any
    // particular code.
    for (int sig : {SIGTERM, SIGINT}) {
        Program p({});
        ASSERT_TRUE(p.line());
        p.signal(sig);
        auto status = p.wait();
        ASSERT_TRUE(status) << "still running after signal " << sig;
        EXPECT_TRUE(WIFEXITED(*status));
    }
}

TEST(Program, Options) {
    const std::string key = zarn::token::generate_access_key();
    // With port 0 for media and gateway, the start line must still match, and the given access key
    // must appear in it unchanged.
    Program p({"--access-key", key, "--token-ttl", "5", "--media-port", "0", "--gateway-port", "0"});
    auto line = p.line();
    ASSERT_TRUE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, kStartLine)) << *line;
    EXPECT_EQ(m[3].str(), key);
}

// The option errors expect exit code 2, the malformed access key expects 1. Each case must print
// no start line within 5 s. When the child exits, its output closes and line() returns nullopt
// early, so a refusal does not wait the full 5 s.
TEST(Program, RefusesBadOptions) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--nope", "1"}, 2},
        {{"--media-port"}, 2},
        {{"--media-port", "70000"}, 2},
        {{"--token-ttl", "-1"}, 2},
        {{"--access-key", "not a key"}, 1},
    };
    for (const auto& c : cases) {
        // Tags any failure with the first argument of its case.
        SCOPED_TRACE(c.args[0]);
        Program p(c.args);
        EXPECT_FALSE(p.line(5s));
        auto status = p.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
    }
}

}  // namespace
