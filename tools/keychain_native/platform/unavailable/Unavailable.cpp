/*
 * Answers the keychain and code-signing calls with errSecNotAvailable and leaves their output
 * parameters untouched, so a caller must look at the status before it reads a result. Process ids
 * are the exception: they come from the operating system.
 */
#include "Unavailable.h"

#include <unistd.h>

namespace halvo::keychain::unavailable {

OSStatus UnavailableKeychain::copyMatchingData(const ItemQuery&, std::optional<Bytes>&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::copyMatchingAttributes(const ItemQuery&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::add(const ItemQuery&, std::span<const std::uint8_t>,
                                  const std::string&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::update(const ItemQuery&, const ItemUpdate&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::remove(const ItemQuery&) {
    return errSecNotAvailable;
}
OSStatus UnavailableKeychain::copyDefault(std::unique_ptr<KeychainRef>&) {
    return errSecNotAvailable;
}
// No KeychainRef comes from copyDefault above, and the status word is not written here.
OSStatus UnavailableKeychain::getStatus(const KeychainRef&, std::uint32_t&) {
    return errSecNotAvailable;
}

OSStatus UnavailableCodeSigning::copySelf(std::unique_ptr<Code>&) {
    return errSecNotAvailable;
}
OSStatus UnavailableCodeSigning::copySigningInformation(const Code&, SigningInformation&) {
    return errSecNotAvailable;
}
OSStatus UnavailableCodeSigning::copyGuestWithPid(pid_t, std::unique_ptr<Code>&) {
    return errSecNotAvailable;
}
// The requirement text is not parsed, so a malformed one gets the same answer as a valid one.
OSStatus UnavailableCodeSigning::createRequirement(const std::string&,
                                                   std::unique_ptr<Requirement>&) {
    return errSecNotAvailable;
}
OSStatus UnavailableCodeSigning::checkValidity(const Code&, const Requirement&) {
    return errSecNotAvailable;
}

// The leading :: is needed: a plain getpid() would find this member and call itself without end.
pid_t UnavailableProcessTable::getpid() {
    return ::getpid();
}
pid_t UnavailableProcessTable::getppid() {
    return ::getppid();
}

} // namespace halvo::keychain::unavailable
