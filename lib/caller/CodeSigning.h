// The code-signing service, as the caller check uses it.
#pragma once

#include "Status.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace halvo::caller {

// Code-signing statuses.
constexpr OSStatus errSecCSReqFailed = -67050;
constexpr OSStatus errSecCSReqInvalid = -67052;
constexpr OSStatus errSecCSSignatureFailed = -67061;
constexpr OSStatus errSecCSUnsigned = -67062;
constexpr OSStatus errSecCSNoSuchCode = -67065;

class Code {
public:
    virtual ~Code() = default;
};

class Requirement {
public:
    virtual ~Requirement() = default;
};

// The one requirement the caller check makes: signed under the anchor, by the
// team named in the leaf certificate's subject OU, with this signing identifier.
// A platform whose requirements are text writes it from these terms; none is
// parsed back.
struct RequirementTerms {
    std::string identifier;
    std::string team;
};

struct SigningInformation {
    std::optional<std::string> teamIdentifier; // kSecCodeInfoTeamIdentifier
    std::optional<std::string> identifier;     // kSecCodeInfoIdentifier
};

class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    virtual OSStatus copySelf(std::unique_ptr<Code>& code) = 0;
    virtual OSStatus copySigningInformation(const Code& code, SigningInformation& info) = 0;
    // The code object of the running process pid.
    virtual OSStatus copyGuestWithPid(pid_t pid, std::unique_ptr<Code>& code) = 0;
    virtual OSStatus createRequirement(const RequirementTerms& terms,
                                       std::unique_ptr<Requirement>& requirement) = 0;
    // 0: validly signed and satisfying the requirement.
    virtual OSStatus checkValidity(const Code& code, const Requirement& requirement) = 0;
};

} // namespace halvo::caller
