// The allocator settings the command-line program runs with.
#pragma once

namespace quinda::sys {

// Turns off glibc's fast bins, the per-size lists that keep small freed
// blocks unmerged. With them, letting a parsed answer go leaves hundreds of
// thousands of blocks that the next large request or large free merges in one
// sweep; the agent server parses and drops answers again and again, and that
// sweep took two fifths of reading one. Without them a small block is merged
// as it is freed, and the per-thread cache still takes the common sizes
// first. Called first thing by quinda's main (and by the benchmarks, which
// measure the code as the program runs it); where the C library is not
// glibc it does nothing.
void ConfigureHeap();

}  // namespace quinda::sys
