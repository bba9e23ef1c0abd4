/*
 * Turns one query of the approval keys into the biometry status reply.
 */
#include "Biometry.h"

namespace halvo::keychain {

namespace {

std::string BiometryName(Biometry biometry) {
    switch (biometry) {
    case Biometry::Available:
        return "available";
    case Biometry::LockedOut:
        return "locked_out";
    case Biometry::NotEnrolled:
        return "not_enrolled";
    case Biometry::NoHardware:
        break;
    }
    // Also covers a value outside the enumerators; with no default label, a compiler can warn when
    // an enumerator is added.
    return "no_hardware";
}

} // namespace

int BiometryStatus(Broker& broker, const CheckedRequest&) {
    const Confirmations can = broker.approvalKeys.confirmations();
    // The device owner confirms by presence, or else by a scan.
    bool deviceOwner = can.presence || can.biometry == Biometry::Available;
    // The reply is ok even when nothing can confirm: with presence false and LockedOut, it carries
    // "locked_out" and a false device_owner.
    Reply(broker.out, {{"ok", true},
                       {"biometry", BiometryName(can.biometry)},
                       {"device_owner", deviceOwner},
                       {"secure_enclave", can.keys}});
    return kExitProcessed;
}

} // namespace halvo::keychain
