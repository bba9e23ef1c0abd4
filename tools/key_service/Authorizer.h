#pragma once
#include <string>
#include <sys/types.h>
namespace halvo::key_service {
// The process behind a call, as the bus tells it, and the descriptor it sent.
struct CallerInfo {
    std::string busName; // unique name
    uid_t uid = 0;
    pid_t pid = 0;  // from GetConnectionCredentials' ProcessID
    int proof = -1; // borrowed; -1 when none was sent
};
// Whether the caller may have a key made or used. Decides before anyone is asked.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    virtual bool mayUseKeys(const CallerInfo& caller) = 0;
};
} // namespace halvo::key_service
