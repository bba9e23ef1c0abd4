/*
 * Defines the simulator pointer the tests share and hands it to their runner.
 */
#include "support/tpm_simulator.h"
#include "tpm_test.h"

namespace halvo::key_service {
test::TpmSimulator* simulator = nullptr;
}

int main(int argc, char** argv) {
    return halvo::test::RunTestsWithSimulator(argc, argv, halvo::key_service::simulator);
}
