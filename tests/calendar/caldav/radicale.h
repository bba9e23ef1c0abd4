// A Radicale CalDAV server for one test: 127.0.0.1 on a free port, its own
// storage folder, no authentication. It stops when the object goes, and with
// the test process should that die first.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace halvo::calendar::caldav::test {

class Radicale {
public:
    static constexpr const char* program = "/usr/bin/radicale";
    // The user the tests sync as; the server asks for no password.
    static constexpr const char* user = "test";

    // Starts the server with its files in `dir`; throws std::runtime_error
    // (with the server's log) when it cannot.
    explicit Radicale(const std::filesystem::path& dir);
    ~Radicale();
    Radicale(const Radicale&) = delete;
    Radicale& operator=(const Radicale&) = delete;

    std::string url() const;
    // One HTTP request with an XML body; the response's status code.
    int request(const std::string& method, const std::string& path, const std::string& body) const;

private:
    bool start(const std::filesystem::path& dir, int port);
    void stop();

    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace halvo::calendar::caldav::test
