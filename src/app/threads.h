// How many threads a block archive's run gets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// What one thread of a block archive's run holds, as budgeted: one long model (70 MiB of tables,
// 72 with the refinement table; 77 MiB of address space with its buffers) and, at most, one
// block's raw bytes and one block's data.
uint64_t threadBytes(uint32_t blockSize);

// The threads asked for: as many as asked, or (0 or less) as many as the CPUs the process may run
// on.
unsigned threadsAsked(int asked);

// The workers for `blocks` coded blocks of at most blockSize bytes: as many as threadsAsked, but
// no more than there are blocks, nor than half the machine's physical memory holds at
// threadBytes each; at least one.
unsigned blockThreads(int asked, std::size_t blocks, uint32_t blockSize);

}  // namespace vorn
