/*
 * Runs a CalDAV server as a child process and speaks plain HTTP to it over a blocking socket.
 * Construction picks a free port, writes the configuration, forks, and reads the server's log
 * until it reports ready, taking another port when that one was lost. The process id is positive
 * while there is a child to stop and reap, and -1 otherwise, so stopping twice does nothing the
 * second time. The port is stored once the server is ready, and the URL and requests are built
 * from it.
 */
#include "radicale.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace halvo::calendar::caldav::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port that was free a moment ago; Radicale cannot be told to pick one, so a
// clash with another program is possible and handled by the caller.
int freePort() {
    Socket s;
    // Port 0 lets the kernel choose; getsockname reads the choice back. The socket closes on
    // return, which frees the port for the server.
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    return ntohs(a.sin_port);
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

Radicale::Radicale(const fs::path& dir) {
    // start() returns false only for a port clash, so only that is tried again; its other failures
    // throw straight through this loop.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(dir, freePort())) return;
    throw std::runtime_error("Radicale did not start:\n" + readAll(dir / "radicale.log"));
}

Radicale::~Radicale() {
    stop();
}

bool Radicale::start(const fs::path& dir, int port) {
    fs::path config = dir / "radicale.conf", log = dir / "radicale.log";
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before the child starts.
    std::ofstream(config) << "[server]\nhosts = 127.0.0.1:" << port
                          << "\n[auth]\ntype = none\n[rights]\ntype = owner_only\n"
                             "[storage]\nfilesystem_folder = "
                          << (dir / "storage").string()
                          << "\n[web]\ntype = none\n[logging]\nlevel = info\n";
    std::vector<std::string> args = {program, "--config", config.string()};
    std::vector<std::string> env = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    // These hold pointers into the strings of `args` and `env`, which must stay unchanged until
    // execve. Building them before the fork leaves the child only system calls to make.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string logPath = log.string();

    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may die before prctl takes effect, and then no signal would come; a changed
        // parent id shows that case.
        if (::getppid() != parent) ::_exit(1);
        // Emptied at each attempt, so that an earlier "Address already in use" is not taken for
        // this server's.
        int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) ::_exit(1);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    // Ready once it says so; a server that ends first lost the port to another program.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its id may be reused, so stop() must no longer signal
            // it.
            pid_ = -1;
            if (readAll(log).find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("Radicale ended at start:\n" + readAll(log));
        }
        if (readAll(log).find("Radicale server ready") != std::string::npos) {
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    // An exception out of the constructor runs no destructor, so the child is ended here.
    stop();
    throw std::runtime_error("Radicale did not get ready:\n" + readAll(log));
}

void Radicale::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // A result of 0 means the child still runs. It gets five seconds to end after SIGTERM, then
    // SIGKILL and a blocking wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
}

std::string Radicale::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

int Radicale::request(const std::string& method, const std::string& path,
                      const std::string& body) const {
    Socket s;
    timeval timeout{10, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in a = loopback(port_);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    // Basic credentials of the user with an unused password: the server takes
    // the user name as given.
    std::string message = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nAuthorization: Basic dGVzdDp4\r\n" +
                          "Content-Type: application/xml; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // send may take only part of the message, so the loop goes on from the first unsent byte.
    for (std::size_t sent = 0; sent < message.size();) {
        ssize_t n = ::send(s.fd(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[4096];
    // "Connection: close" has the server end the stream after its answer, so reading to the end
    // needs no parsing of lengths. A receive timeout ends the loop too.
    for (ssize_t n; (n = ::recv(s.fd(), buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    // "HTTP/1.1 207 Multi-Status"
    if (answer.size() < 12 || !answer.starts_with("HTTP/"))
        throw std::runtime_error("no HTTP answer to " + method + " " + path);
    // In the example the first space is at index 8, and the three characters from index 9 are
    // "207".
    return std::stoi(answer.substr(answer.find(' ') + 1, 3));
}

} // namespace halvo::calendar::caldav::test
