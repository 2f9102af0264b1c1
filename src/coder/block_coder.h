// A block of the block archive as the coder sees it: the coded stream of its bytes alone, from
// fresh models, exactly as packing those bytes with the long model writes it.
//
// The functions here run on whatever thread calls them and know nothing of threads; BlockWorkers
// runs them on its threads. Each takes an Encoder of the right mode built with the long variant and
// restarts it, so that one Encoder (and its models' memory) serves block after block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "coder/byte_io.h"
#include "coder/encoder.h"

namespace vorn {

// Restarts `encoder` (COMPRESS, long variant) on `out`: the block's bytes follow through
// encoder.compress, and endBlock writes the final byte.
void beginBlock(Encoder& encoder, ByteSink& out);
void endBlock(Encoder& encoder);

// Codes the n bytes at data as one block into out.
void encodeBlock(Encoder& encoder, const uint8_t* data, std::size_t n, ByteSink& out);

// Decodes the block whose coded stream is data[0, dataLength) into out[0, rawLength), with
// `decoder` (DECOMPRESS, long variant) restarted on it. True when the stream ended as a complete
// one does exactly at its last byte: three reads past it, the window holding its final byte. A
// stream cut short, or one with bytes to spare, fails that (its bytes are decoded all the same);
// the block's CRC then tells the rest.
// `decoded`, when given, counts the bytes decoded as they come (every 64 KiB), for progress.
bool decodeBlock(Encoder& decoder, const uint8_t* data, std::size_t dataLength, uint8_t* out,
                 std::size_t rawLength, std::atomic<uint64_t>* decoded = nullptr);

}  // namespace vorn
