// Entry point of vomrautil: argument intake and mode dispatch.
#pragma once

namespace vomra::cli {

// Runs one vomrautil invocation; never returns normally (every path ends in
// exit or the exit routine).
int vomrautil_main(int argc, char **argv);

} // namespace vomra::cli
