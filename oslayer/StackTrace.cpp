#include "oslayer/StackTrace.h"

#include "oslayer/processes/Processes.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define OSLAYER_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSLAYER_LEAK_CHECKED 1
#endif
#endif
#ifdef OSLAYER_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace oslayer {

namespace {

// The reader's memory belongs to its state, which lives as long as the process, and the reader drops
// some small blocks without freeing them, which its own allocator's mapped pages kept from the
// leak checker's view: the blocks it gets here are kept from it too.
void* keptFromLeakCheck(void* block)
{
#ifdef OSLAYER_LEAK_CHECKED
    if (block != nullptr)
        __lsan_ignore_object(block);
#endif
    return block;
}

std::atomic<std::uint32_t> currentOptions{0};
std::atomic<int> initialisations{0};

// The seeded machine-wide failure (oslayer/seeds/ProcessSeeds.h) that makes initialiseSymbolHandler
// fail: tests of whole programs count the symbolisations by it, each one logged as a failure.
constexpr const char* initialiseSymbolHandlerFailure = "initialiseSymbolHandler";

std::atomic<bool> symbolsAvailable{true};
std::atomic<ErrorCode> initialiseFailure{ERROR_SUCCESS};
std::atomic<ErrorCode> cleanUpFailure{ERROR_SUCCESS};

void ignoreReaderError(void*, const char*, int) {}

std::atomic<void (*)()> moduleReadHook{nullptr};

// One module of the process as the loader described it, copied so that it can be read once the
// loader's lock is released.
struct ListedModule {
    dl_phdr_info info{};
    std::string name;
    std::vector<ElfW(Phdr)> headers;
};

int listModule(dl_phdr_info* info, std::size_t size, void* data)
{
    auto& modules = *static_cast<std::vector<ListedModule>*>(data);
    try {
        ListedModule module;
        std::memcpy(&module.info, info, std::min(size, sizeof module.info));
        if (info->dlpi_name != nullptr)
            module.name = info->dlpi_name;
        if (info->dlpi_phdr != nullptr)
            module.headers.assign(info->dlpi_phdr, info->dlpi_phdr + info->dlpi_phnum);
        modules.push_back(std::move(module));
        return 0;
    } catch (...) {
        return 1;
    }
}

// The DWARF and symbol-table reader of the toolchain. Its state lives as long as the process (the
// library has no way to free it); it is made on first use.
backtrace_state* rawReader()
{
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignoreReaderError, nullptr);
    return state;
}

int ignoreLine(void*, std::uintptr_t, const char*, int, const char*)
{
    return 0;
}

void ignoreSymbol(void*, std::uintptr_t, const char*, std::uintptr_t, std::uintptr_t) {}

// The reader's first lookup loads the tables and debug information of every module of the process,
// which takes a good part of a second in a large program. Two first lookups at once would each load
// everything (and one copy would leak), so later lookups wait for a load that is under way.
struct SymbolLoad {
    std::mutex mutex;
    std::condition_variable done;
    bool started = false;
    bool finished = false;
};

// Never destroyed: a lookup on another thread may still load while the process exits.
SymbolLoad& symbolLoad()
{
    static SymbolLoad* const load = new SymbolLoad;
    return *load;
}

void loadSymbols()
{
    backtrace_state* state = rawReader();
    if (state == nullptr)
        return;
    // Any code address of the program makes the reader load every module.
    const auto address = reinterpret_cast<std::uintptr_t>(&loadSymbols);
    backtrace_pcinfo(state, address, ignoreLine, ignoreReaderError, nullptr);
    backtrace_syminfo(state, address, ignoreSymbol, ignoreReaderError, nullptr);
}

void finishLoad(SymbolLoad& load)
{
    {
        const std::lock_guard lock(load.mutex);
        load.finished = true;
    }
    load.done.notify_all();
}

// The reader with every module loaded, loading on the calling thread unless a load has started.
backtrace_state* reader()
{
    SymbolLoad& load = symbolLoad();
    std::unique_lock lock(load.mutex);
    if (!load.started) {
        load.started = true;
        lock.unlock();
        loadSymbols();
        finishLoad(load);
        return rawReader();
    }
    load.done.wait(lock, [&] { return load.finished; });
    return rawReader();
}

// A return address points after its call instruction, which may already belong to the next
// function or line; the instruction before it is the call itself.
std::uintptr_t lookupAddress(const void* address)
{
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    return value > 1 ? value - 1 : value;
}

std::string demangled(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> result(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && result)
        return result.get();
    return name;
}

void takeSymbolTableName(void* data, std::uintptr_t, const char* symbolName, std::uintptr_t, std::uintptr_t)
{
    if (symbolName != nullptr)
        *static_cast<std::string*>(data) = symbolName;
}

struct LineSearch {
    std::string fileName;
    int lineNumber = 0;
};

// Called innermost inlined function first; the last call names the function that really holds the
// address, whose name the symbol lookup gives, so its file and line are the ones kept.
int takeLine(void* data, std::uintptr_t, const char* fileName, int lineNumber, const char*)
{
    if (fileName != nullptr && lineNumber > 0) {
        auto* search = static_cast<LineSearch*>(data);
        search->fileName = fileName;
        search->lineNumber = lineNumber;
    }
    return 0;
}

bool ready()
{
    if (initialisations.load() > 0)
        return true;
    setLastError(ERROR_INVALID_HANDLE);
    return false;
}

} // namespace

// The module walk of the program's copy of libbacktrace (oslayer/CMakeLists.txt renames its
// dl_iterate_phdr to this). The library reads each module's tables and debug information in the
// callback, a good part of a second for all of them; under the loader's lock, as dl_iterate_phdr
// calls it, every dlopen of a new module (Qt's plugins at start-up) would wait for that. So the
// modules are listed under the lock and handed to the callback after it.
extern "C" int oslayer_backtrace_module_walk(int (*callback)(dl_phdr_info*, std::size_t, void*), void* data)
{
    std::vector<ListedModule> modules;
    // Out of memory while listing: the walk as the library would have made it.
    if (::dl_iterate_phdr(listModule, &modules) != 0)
        return ::dl_iterate_phdr(callback, data);
    for (ListedModule& module : modules) {
        module.info.dlpi_name = module.name.c_str();
        module.info.dlpi_phdr = module.headers.empty() ? nullptr : module.headers.data();
        if (void (*hook)() = moduleReadHook.load())
            hook();
        if (const int stop = callback(&module.info, sizeof module.info, data); stop != 0)
            return stop;
    }
    return 0;
}

// The memory functions of the program's copy of libbacktrace (oslayer/CMakeLists.txt leaves its
// mmap-based ones out): the library's own variant for systems without mmap, on malloc, whose
// blocks are reused without a system call. Declared as in the library's internal header.
extern "C" {

struct backtrace_vector {
    void* base;
    std::size_t size;
    std::size_t alloc;
};

void* backtrace_alloc(backtrace_state*, std::size_t size, backtrace_error_callback errorCallback, void* data)
{
    void* block = keptFromLeakCheck(std::malloc(size));
    if (block == nullptr && errorCallback != nullptr)
        errorCallback(data, "malloc", errno);
    return block;
}

void backtrace_free(backtrace_state*, void* block, std::size_t, backtrace_error_callback, void*)
{
    std::free(block);
}

void* backtrace_vector_grow(backtrace_state*, std::size_t size, backtrace_error_callback errorCallback, void* data,
                            backtrace_vector* vector)
{
    if (size > vector->alloc) {
        // Doubling: the unit and line tables grow one entry at a time to many thousands.
        std::size_t capacity = vector->size == 0 ? 32 * size : 2 * vector->size;
        if (capacity < vector->size + size)
            capacity = vector->size + size;
        void* base = keptFromLeakCheck(std::realloc(vector->base, capacity));
        if (base == nullptr) {
            if (errorCallback != nullptr)
                errorCallback(data, "realloc", errno);
            return nullptr;
        }
        vector->base = base;
        vector->alloc = capacity - vector->size;
    }
    void* entry = static_cast<char*>(vector->base) + vector->size;
    vector->size += size;
    vector->alloc -= size;
    return entry;
}

int backtrace_vector_release(backtrace_state*, backtrace_vector* vector, backtrace_error_callback errorCallback,
                             void* data)
{
    vector->alloc = 0;
    if (vector->size == 0) {
        std::free(vector->base);
        vector->base = nullptr;
        return 1;
    }
    void* base = keptFromLeakCheck(std::realloc(vector->base, vector->size));
    if (base == nullptr) {
        if (errorCallback != nullptr)
            errorCallback(data, "realloc", errno);
        return 0;
    }
    vector->base = base;
    return 1;
}

void* backtrace_vector_finish(backtrace_state* state, backtrace_vector* vector, backtrace_error_callback errorCallback,
                              void* data)
{
    // The finished block is the caller's from now on; the vector starts afresh.
    if (backtrace_vector_release(state, vector, errorCallback, data) == 0)
        return nullptr;
    void* finished = vector->base;
    vector->base = nullptr;
    vector->size = 0;
    vector->alloc = 0;
    return finished;
}

} // extern "C"

__attribute__((noinline)) std::uint16_t captureStackBackTrace(std::uint32_t framesToSkip,
                                                              std::uint32_t framesToCapture, void** frames) noexcept
{
    // Room for this function's own frame, a wrapper's, the skipped ones and the wanted ones, bounded.
    constexpr std::uint32_t bufferSize = 512;
    std::array<void*, bufferSize> buffer;
    if (frames == nullptr || framesToCapture == 0 || framesToSkip >= bufferSize - 1)
        return 0;
    const auto wanted = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bufferSize, std::uint64_t{2} + framesToSkip + framesToCapture));
    const int got = ::backtrace(buffer.data(), static_cast<int>(wanted));
    if (got <= 0)
        return 0;
    // The caller's innermost frame is the one that returns to where this function was called
    // from. Normally that is the second entry, after this function's own; a wrapper around
    // backtrace (sanitizer builds intercept it) puts its own frame in between, so look it up.
    const void* const returnAddress = __builtin_extract_return_addr(__builtin_return_address(0));
    std::uint32_t callerFrame = 1;
    for (std::uint32_t index = 0; index < static_cast<std::uint32_t>(got) && index < 4; ++index) {
        if (buffer[index] == returnAddress) {
            callerFrame = index;
            break;
        }
    }
    const std::uint64_t leftOutWide = std::uint64_t{callerFrame} + framesToSkip;
    if (leftOutWide >= static_cast<std::uint64_t>(got))
        return 0;
    const auto leftOut = static_cast<std::uint32_t>(leftOutWide);
    const std::uint32_t count =
        std::min<std::uint32_t>({static_cast<std::uint32_t>(got) - leftOut, framesToCapture, 0xFFFFu});
    std::copy_n(buffer.begin() + leftOut, count, frames);
    return static_cast<std::uint16_t>(count);
}

std::uint32_t setSymbolOptions(std::uint32_t options) noexcept
{
    currentOptions.store(options);
    return options;
}

std::uint32_t symbolOptions() noexcept
{
    return currentOptions.load();
}

bool initialiseSymbolHandler() noexcept
{
    ErrorCode failure = initialiseFailure.load();
    if (failure == ERROR_SUCCESS) {
        try {
            const auto failures = machineFailures();
            if (const auto seeded = failures.find(initialiseSymbolHandlerFailure); seeded != failures.end())
                failure = seeded->second;
        } catch (...) {
            // An unreadable seed injects nothing.
        }
    }
    if (failure != ERROR_SUCCESS) {
        setLastError(failure);
        return false;
    }
    ++initialisations;
    return true;
}

bool symbolFromAddress(const void* address, std::string& name) noexcept
{
    if (!ready())
        return false;
    if (!symbolsAvailable.load()) {
        setLastError(ERROR_NOT_FOUND);
        return false;
    }
    try {
        const std::uintptr_t lookup = lookupAddress(address);
        std::string found;
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(lookup), &info) != 0 && info.dli_sname != nullptr)
            found = info.dli_sname;
        else if (backtrace_state* state = reader())
            backtrace_syminfo(state, lookup, takeSymbolTableName, ignoreReaderError, &found);
        if (found.empty()) {
            setLastError(ERROR_NOT_FOUND);
            return false;
        }
        name = (symbolOptions() & SYMOPT_UNDNAME) != 0 ? demangled(found.c_str()) : found;
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool lineFromAddress(const void* address, SourceLine& line) noexcept
{
    if (!ready())
        return false;
    backtrace_state* state = reader();
    if (!symbolsAvailable.load() || (symbolOptions() & SYMOPT_LOAD_LINES) == 0 || state == nullptr) {
        setLastError(ERROR_NOT_FOUND);
        return false;
    }
    try {
        LineSearch search;
        backtrace_pcinfo(state, lookupAddress(address), takeLine, ignoreReaderError, &search);
        if (search.lineNumber <= 0) {
            setLastError(ERROR_NOT_FOUND);
            return false;
        }
        line.fileName = std::move(search.fileName);
        line.lineNumber = static_cast<std::uint32_t>(search.lineNumber);
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool cleanUpSymbolHandler() noexcept
{
    const ErrorCode failure = cleanUpFailure.load();
    if (failure != ERROR_SUCCESS) {
        setLastError(failure);
        return false;
    }
    int current = initialisations.load();
    while (current > 0 && !initialisations.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

namespace stack_trace_test_controls {

void setModuleReadHook(void (*hook)()) noexcept
{
    moduleReadHook.store(hook);
}

void setSymbolsAvailable(bool available) noexcept
{
    symbolsAvailable.store(available);
}

void setInitialiseFailure(ErrorCode code) noexcept
{
    initialiseFailure.store(code);
}

void setCleanUpFailure(ErrorCode code) noexcept
{
    cleanUpFailure.store(code);
}

void reset() noexcept
{
    symbolsAvailable.store(true);
    initialiseFailure.store(ERROR_SUCCESS);
    cleanUpFailure.store(ERROR_SUCCESS);
}

} // namespace stack_trace_test_controls

} // namespace oslayer
