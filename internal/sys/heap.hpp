// The allocator settings the command-line program runs with.
#pragma once

#include <cstddef>

// Defined where a sanitizer brings an allocator of its own, which then
// keeps the program's new and delete and every malloc setting: GCC says so
// with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, Clang with
// __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUINDA_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(hwaddress_sanitizer)
#define QUINDA_SANITIZER_HEAP 1
#endif
#endif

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
// memory a call freed is kept for the next one, so the next call finds its
// pages made rather than faulting them in afresh, on any worker thread.
// The program's own blocks of kLargeRoomBytes and more (a body read whole)
// take rooms of their own (NewBlock): in the heap, a block the next call
// took before its body came (libcurl's 64 KiB upload buffer of the request)
// could land at the start of the room the last body left, and the body then
// no longer fit in it and the heap grew by another 32 MB. For the rest, and
// for what the C libraries take with malloc, glibc's heap serves blocks of
// up to 32 MiB instead of mappings of their own, which it gives back to the
// system when they are freed, gives its free top back only beyond 256 MiB,
// and is one heap that every worker thread shares. Where the C library is
// not glibc only the rooms are kept.
void KeepFreedMemory();

// From this size on, once KeepFreedMemory was called, a block is a room of
// its own: a mapping that nothing else is placed in, kept when the block is
// freed and given to the next block it holds (the smallest kept that does).
// Kept rooms that hold no block are given back when a larger one is made,
// or when they would keep more than 256 MiB.
inline constexpr std::size_t kLargeRoomBytes = std::size_t{8} << 20;

// The program's operator new and delete (heap_linux.cpp; under the address
// sanitizer its own stay): a large room (above) or malloc's block, and
// the block given back where it came from. DeleteBlock with the block's
// size skips the rooms for a small one.
void* NewBlock(std::size_t n);
void DeleteBlock(void* p) noexcept;
void DeleteBlock(void* p, std::size_t n) noexcept;

}  // namespace quinda::sys
