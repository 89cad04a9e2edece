#include "oslayer/Memory.h"
#include "oslayer/MemoryInternal.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

namespace oslayer {

namespace {

struct Block {
    internals::BlockFamily family;
    std::size_t bytes;
    unsigned lockCount = 0;
};

struct BlockTable {
    std::mutex mutex;
    std::unordered_map<const void*, Block> blocks;
};

BlockTable& blockTable()
{
    static BlockTable blocks;
    return blocks;
}

// The value of the process heap's handle; it names no object of the handle blockTable.
constexpr Handle processHeap{0x10000};

} // namespace

namespace internals {

void* allocateBlock(BlockFamily family, std::size_t bytes, bool zeroed) noexcept
{
    // A zero-byte request still gets a distinct block, as on Windows.
    void* memory = zeroed ? std::calloc(bytes == 0 ? 1 : bytes, 1) : std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        auto& blocks = blockTable();
        std::lock_guard<std::mutex> lock(blocks.mutex);
        blocks.blocks.emplace(memory, Block{family, bytes});
    } catch (...) {
        std::free(memory);
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return memory;
}

bool releaseBlock(BlockFamily family, void* block) noexcept
{
    {
        auto& blocks = blockTable();
        std::lock_guard<std::mutex> lock(blocks.mutex);
        const auto found = blocks.blocks.find(block);
        if (found == blocks.blocks.end() || found->second.family != family) {
            return false;
        }
        blocks.blocks.erase(found);
    }
    std::free(block);
    return true;
}

bool isLiveBlock(BlockFamily family, const void* block, std::size_t* bytes) noexcept
{
    auto& blocks = blockTable();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    const auto found = blocks.blocks.find(block);
    if (found == blocks.blocks.end() || found->second.family != family) {
        return false;
    }
    if (bytes != nullptr) {
        *bytes = found->second.bytes;
    }
    return true;
}

} // namespace internals

using internals::BlockFamily;

HLOCAL localAlloc(std::uint32_t flags, std::size_t bytes) noexcept
{
    return internals::allocateBlock(BlockFamily::Local, bytes, (flags & LMEM_ZEROINIT) != 0);
}

HLOCAL localFree(HLOCAL block) noexcept
{
    if (block == nullptr || internals::releaseBlock(BlockFamily::Local, block)) {
        return nullptr;
    }
    setLastError(ERROR_INVALID_HANDLE);
    return block;
}

HGLOBAL globalAlloc(std::uint32_t flags, std::size_t bytes) noexcept
{
    return internals::allocateBlock(BlockFamily::Global, bytes, (flags & GMEM_ZEROINIT) != 0);
}

void* globalLock(HGLOBAL block) noexcept
{
    auto& blocks = blockTable();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    const auto found = blocks.blocks.find(block);
    if (found == blocks.blocks.end() || found->second.family != BlockFamily::Global) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++found->second.lockCount;
    return block;
}

int globalUnlock(HGLOBAL block) noexcept
{
    auto& blocks = blockTable();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    const auto found = blocks.blocks.find(block);
    if (found == blocks.blocks.end() || found->second.family != BlockFamily::Global) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (found->second.lockCount == 0) {
        setLastError(ERROR_NOT_LOCKED);
        return 0;
    }
    --found->second.lockCount;
    if (found->second.lockCount == 0) {
        setLastError(ERROR_SUCCESS);
        return 0;
    }
    return static_cast<int>(found->second.lockCount);
}

HGLOBAL globalFree(HGLOBAL block) noexcept
{
    if (internals::releaseBlock(BlockFamily::Global, block)) {
        return nullptr;
    }
    setLastError(ERROR_INVALID_HANDLE);
    return block;
}

Handle getProcessHeap() noexcept
{
    return processHeap;
}

void* heapAlloc(Handle heap, std::uint32_t flags, std::size_t bytes) noexcept
{
    if (heap != processHeap) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return internals::allocateBlock(BlockFamily::Heap, bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

bool heapFree(Handle heap, std::uint32_t, void* block) noexcept
{
    if (heap != processHeap) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (block == nullptr || internals::releaseBlock(BlockFamily::Heap, block)) {
        return true;
    }
    setLastError(ERROR_INVALID_PARAMETER);
    return false;
}

std::size_t liveMemoryBlockCount()
{
    auto& blocks = blockTable();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    return blocks.blocks.size();
}

} // namespace oslayer
