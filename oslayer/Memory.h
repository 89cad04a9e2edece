#pragma once
// Blocks of system memory: local (LocalAlloc/LocalFree), global (GlobalAlloc, GlobalLock,
// GlobalUnlock, GlobalFree) and the process heap (GetProcessHeap, HeapAlloc, HeapFree).
//
// Every block is recorded with the family that allocated it, so releasing a block twice, through
// the wrong family, or a pointer the layer never handed out fails with a Windows error instead of
// corrupting memory. Windows text and SID buffers that callers release with LocalFree come from
// localAlloc.

#include "oslayer/Handles.h"

#include <cstddef>
#include <cstdint>

namespace oslayer {

using HLOCAL = void*;
using HGLOBAL = void*;

inline constexpr std::uint32_t LMEM_FIXED = 0x0000;
inline constexpr std::uint32_t LMEM_ZEROINIT = 0x0040;
inline constexpr std::uint32_t LPTR = LMEM_FIXED | LMEM_ZEROINIT;
inline constexpr std::uint32_t GMEM_FIXED = 0x0000;
inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;
inline constexpr std::uint32_t HEAP_ZERO_MEMORY = 0x00000008;

/// LocalAlloc: a block, or nullptr with ERROR_NOT_ENOUGH_MEMORY.
HLOCAL localAlloc(std::uint32_t flags, std::size_t bytes) noexcept;
/// LocalFree: nullptr on success (and for nullptr); the block itself with ERROR_INVALID_HANDLE when
/// it is not a live local block.
HLOCAL localFree(HLOCAL block) noexcept;

/// GlobalAlloc: a block with a lock count of 0, or nullptr with ERROR_NOT_ENOUGH_MEMORY.
HGLOBAL globalAlloc(std::uint32_t flags, std::size_t bytes) noexcept;
/// GlobalLock: the block's memory with its lock count raised, or nullptr with ERROR_INVALID_HANDLE.
void* globalLock(HGLOBAL block) noexcept;
/// GlobalUnlock: lowers the lock count and answers non-zero while the block stays locked. It answers
/// 0 with the last error ERROR_SUCCESS when the block is now unlocked, ERROR_NOT_LOCKED when it was
/// not locked and ERROR_INVALID_HANDLE when it is not a live global block.
int globalUnlock(HGLOBAL block) noexcept;
/// GlobalFree: nullptr on success; the block itself with ERROR_INVALID_HANDLE when it is not a live
/// global block.
HGLOBAL globalFree(HGLOBAL block) noexcept;

/// GetProcessHeap.
Handle getProcessHeap() noexcept;
/// HeapAlloc on the process heap: a block, or nullptr (ERROR_INVALID_HANDLE for another heap,
/// ERROR_NOT_ENOUGH_MEMORY).
void* heapAlloc(Handle heap, std::uint32_t flags, std::size_t bytes) noexcept;
/// HeapFree: false with ERROR_INVALID_PARAMETER when the block is not a live block of that heap;
/// freeing nullptr succeeds.
bool heapFree(Handle heap, std::uint32_t flags, void* block) noexcept;

/// The number of live blocks of all families, for checks that nothing leaks.
std::size_t liveMemoryBlockCount();

} // namespace oslayer
