/*
 * Starts a child program in its own temporary folder and lets a test read its output, poll it,
 * signal it and end it. The constructor forks and points the child's output at files there, which
 * are read afresh on each request. The pid doubles as the state: positive until the child is
 * reaped, then -1, so polling, signalling and killing agree on whether a child is left. A separate
 * loop probes a loopback port until it accepts.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool canConnect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const Env& env) {
    char tmpl[] = "/tmp/quarn-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::vector<std::string> env_text;
    env_text.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers aim into env_text, which must be complete by now: a later push_back could
    // move the strings and leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        // Exit code 126 marks a failed chdir, 127 a failed execve; _exit skips the exit handlers
        // copied from the parent.
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
}

Process::~Process() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string Process::Stdout() const { return readFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return readFile(dir_ + "/stderr"); }

bool Process::Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    // A death by signal becomes 128 plus its number, so SIGKILL (9) reads as 137.
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
}

int Process::Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            Kill();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool Process::Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

// Waits after SIGKILL so that no zombie stays. It stores no status, so a Wait that follows returns
// -1 for a child killed here.
void Process::Kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit, Process* alive) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (canConnect(port)) return true;
        // Running reaps an exited child, so a server that dies at startup ends the wait early and
        // Wait can still return its status.
        if (alive && !alive->Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace testsupport
