// What a program that holds secrets does to its own process before anything
// else: whoever starts it chooses its descriptors, its limits and whether it
// may be debugged.
#pragma once

namespace halvo::process {

// Makes the process non-dumpable (no core file, and no debugger of the same
// user may attach from now on) with a core size limit of 0, and opens
// /dev/null on each of descriptors 0 to 2 that is closed, so that no file the
// process opens later becomes its standard input or output. False when any
// of that fails.
bool HardenProcess();

} // namespace halvo::process
