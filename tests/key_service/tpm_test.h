// What the tests share: the simulator, when there is one.
#pragma once

#include "support/tpm_simulator.h"

namespace halvo::key_service {
extern test::TpmSimulator* simulator;
}
