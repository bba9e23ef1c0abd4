// The reply envelope: every byte the broker writes on standard output is one
// line made here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvo::keychain {

// Where reply lines go: standard output in the broker, a string in tests.
class ReplyOutput {
public:
    virtual ~ReplyOutput() = default;
    virtual void write(std::string_view bytes) = 0;
    virtual void flush() = 0;
};

// Writes to a file descriptor; write errors are ignored, as the reply's
// reader is the only one who could act on them.
class FdReplyOutput final : public ReplyOutput {
public:
    explicit FdReplyOutput(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override;
    void flush() override {}

private:
    int fd_;
};

using ReplyValue = std::variant<bool, std::int32_t, std::string>;
using ReplyObject = std::vector<std::pair<std::string, ReplyValue>>;

void Reply(ReplyOutput& out, const ReplyObject& object);
void Fail(ReplyOutput& out, std::string_view code, std::int32_t status, std::string_view message);
int FailStatus(ReplyOutput& out, std::int32_t status);

// Exit statuses of the broker.
constexpr int kExitProcessed = 0;
constexpr int kExitInvalid = 2;
constexpr int kExitDenied = 3;

// The malformed-request reply; returns kExitInvalid.
int Refuse(ReplyOutput& out, std::string_view message);

} // namespace halvo::keychain
