// A pinentry stand-in for tests: speaks the Assuan protocol on standard input
// and output and answers CONFIRM as SCRIPTED_PINENTRY says: "ok", "cancel",
// "not-confirmed", "timeout", "vanish" (ends without an answer), "hang"
// (never answers; ends when its input closes), "garbage" (lines that are no
// Assuan reply, then ends) or "flood" (64 KiB without a line end, then waits
// for its input to close). "GETINFO flavor" is answered with the flavor
// SCRIPTED_PINENTRY_FLAVOR names, or with none. Every
// command it receives is appended to the file SCRIPTED_PINENTRY_LOG names; its
// pid and the signal state it started with go to SCRIPTED_PINENTRY_STATE. Like
// a real pinentry it talks on standard error, which its caller must not show.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

int main() {
    const char* modeEnv = std::getenv("SCRIPTED_PINENTRY");
    std::string mode = modeEnv ? modeEnv : "ok";
    const char* logPath = std::getenv("SCRIPTED_PINENTRY_LOG");
    std::ofstream log;
    if (logPath) log.open(logPath, std::ios::app);

    if (const char* statePath = std::getenv("SCRIPTED_PINENTRY_STATE")) {
        std::ofstream state(statePath);
        state << "Pid:\t" << getpid() << "\n";
        std::ifstream status("/proc/self/status");
        for (std::string l; std::getline(status, l);)
            if (l.starts_with("SigBlk:") || l.starts_with("SigIgn:")) state << l << "\n";
    }
    std::cerr << "scripted pinentry: started" << std::endl;

    std::cout << "OK Pleased to meet you" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (log.is_open()) log << line << "\n" << std::flush;
        std::string command = line.substr(0, line.find(' '));
        if (command == "BYE") {
            // The caller may be gone already: as echo would, complain on failure.
            usleep(50000);
            std::cout << "OK closing connection" << std::endl;
            if (!std::cout) std::cerr << "echo: I/O error" << std::endl;
            return 0;
        }
        if (line == "GETINFO flavor") {
            if (const char* flavor = std::getenv("SCRIPTED_PINENTRY_FLAVOR"))
                std::cout << "D " << flavor << std::endl;
            std::cout << "OK" << std::endl;
            continue;
        }
        if (command != "CONFIRM") {
            std::cout << "OK" << std::endl;
            continue;
        }
        if (mode == "ok") {
            std::cout << "OK" << std::endl;
        } else if (mode == "cancel") {
            std::cout << "ERR 83886179 Operation cancelled <Pinentry>" << std::endl;
        } else if (mode == "not-confirmed") {
            std::cout << "ERR 83886194 Not confirmed <Pinentry>" << std::endl;
        } else if (mode == "timeout") {
            std::cout << "ERR 83886142 Timeout <Pinentry>" << std::endl;
        } else if (mode == "hang") {
            continue;
        } else if (mode == "garbage") {
            std::cout << "OKAY" << std::endl
                      << std::string("OK\0granted", 10) << std::endl
                      << "\xff\xfe ERR" << std::endl
                      << "D OK" << std::endl;
            return 0;
        } else if (mode == "flood") {
            std::cout << std::string(65536, 'K') << std::flush;
            continue;
        } else {
            return 1;
        }
    }
    return 0;
}
