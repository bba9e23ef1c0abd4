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

// Closes every descriptor above 2. Run first of all, it closes what the
// starter left open: a descriptor kept across exec would let the starter's
// program hold what this process is asked to prove it holds alone (its bus
// connection). False when they cannot be closed.
bool CloseInheritedDescriptors();

} // namespace halvo::process
