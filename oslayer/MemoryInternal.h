#pragma once
// The blocks of the layer's other facilities that have release functions of their own (FreeSid,
// DestroyEnvironmentBlock): they share the bookkeeping of local memory.

#include <cstddef>

namespace oslayer::internals {

enum class BlockFamily { Local, Global, Heap, Sid, Environment };
void* allocateBlock(BlockFamily family, std::size_t bytes, bool zeroed) noexcept;
/// Frees a live block of that family; false when it is none.
bool releaseBlock(BlockFamily family, void* block) noexcept;
/// Whether the pointer is a live block of that family, and its size.
bool isLiveBlock(BlockFamily family, const void* block, std::size_t* bytes = nullptr) noexcept;

} // namespace oslayer::internals
