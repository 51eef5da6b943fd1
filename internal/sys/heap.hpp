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

// For a process that makes and drops large blocks call after call (the
// agent server, each call of which reads an answer of up to 32 MiB): the
// heap keeps the memory a call freed for the next one. Blocks of up to
// 32 MiB come from the heap instead of mappings of their own, which glibc
// gives back to the system when they are freed, and the heap's free top is
// given back only beyond 256 MiB, so the next call finds its pages made
// rather than faulting them in afresh; every worker thread shares the one
// heap, so what one call freed is there for a call on another thread.
// Where the C library is not glibc it does nothing.
void KeepFreedMemory();

}  // namespace quinda::sys
