// A pinentry stand-in for tests: speaks the Assuan protocol on standard input
// and output and answers CONFIRM as SCRIPTED_PINENTRY says: "ok", "cancel",
// "not-confirmed", "timeout", "vanish" (ends without an answer) or "hang"
// (never answers; ends when its input closes). Every
// command it receives is appended to the file SCRIPTED_PINENTRY_LOG names.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main() {
    const char* modeEnv = std::getenv("SCRIPTED_PINENTRY");
    std::string mode = modeEnv ? modeEnv : "ok";
    const char* logPath = std::getenv("SCRIPTED_PINENTRY_LOG");
    std::ofstream log;
    if (logPath) log.open(logPath, std::ios::app);

    std::cout << "OK Pleased to meet you" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (log.is_open()) log << line << "\n" << std::flush;
        std::string command = line.substr(0, line.find(' '));
        if (command == "BYE") {
            std::cout << "OK closing connection" << std::endl;
            return 0;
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
        } else {
            return 1;
        }
    }
    return 0;
}
