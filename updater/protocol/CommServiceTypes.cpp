/*
 * Registers the signal argument types with Qt's meta-type system, which queued connections use to
 * copy arguments from one thread to another. Most types go through a helper that ties several
 * spellings to one type id; the error type is registered by hand with its own construct and
 * destruct functions. Registration has to happen before the first queued signal that carries one
 * of these types.
 */
#include "updater/protocol/CommServiceTypes.h"

#include <mutex>
#include <new>

namespace holvex::service_message_interchange {

namespace {

using error_handling::TracedError;

// An error has no empty state of its own, and Qt builds a value before it copies one in; an error
// with an empty message stands for it.
void* constructTracedError(int, void* where, const void* copy)
{
    // Qt owns the storage and passes null when it wants a default value, so both branches
    // construct in place and allocate no memory for the object itself.
    return copy != nullptr ? new (where) TracedError(*static_cast<const TracedError*>(copy))
                           : new (where) TracedError(std::string());
}

void destructTracedError(int, void* value)
{
    // Ends the object's life without freeing its memory, which belongs to Qt.
    static_cast<TracedError*>(value)->~TracedError();
}

// The first name yields the type id and the rest become aliases of it, so the list must hold at
// least one name.
template <typename T>
void registerUnder(std::initializer_list<const char*> names)
{
    const int id = qRegisterMetaType<T>(*names.begin());
    for (auto name = names.begin() + 1; name != names.end(); ++name) {
        QMetaType::registerTypedef(*name, id);
    }
}

} // namespace

void registerCommServiceMetaTypes()
{
    static std::once_flag once;
    // A concurrent caller waits here until the first has finished, so the names are known once
    // this returns.
    std::call_once(once, [] {
        // Queued signals find their argument types by the names the declarations spell them with.
        const int errorId = QMetaType::registerType(
            "holvex::error_handling::TracedError", destructTracedError, constructTracedError,
            static_cast<int>(sizeof(TracedError)),
            QMetaType::NeedsConstruction | QMetaType::NeedsDestruction, nullptr);
        // The alias matches connectingFailed, which spells its argument without the outer
        // namespace; a queued connection looking up an unknown spelling would not deliver.
        QMetaType::registerTypedef("error_handling::TracedError", errorId);
        registerUnder<SequenceNumberType>({"holvex::service_message_interchange::SequenceNumberType",
                                           "SequenceNumberType"});
        // SequenceNumberType is itself std::uint32_t, so this adds a further name for the same
        // type.
        registerUnder<std::uint32_t>({"std::uint32_t"});
        registerUnder<std::string>({"std::string"});
        registerUnder<std::vector<std::uint8_t>>({"std::vector<std::uint8_t>"});
        registerUnder<quv::protocols::pb::Header>({"quv::protocols::pb::Header"});
        registerUnder<fundamentals::Optional<std::uint64_t>>(
            {"holvex::fundamentals::Optional<std::uint64_t>", "fundamentals::Optional<std::uint64_t>"});
        registerUnder<fundamentals::Optional<std::string>>(
            {"holvex::fundamentals::Optional<std::string>", "fundamentals::Optional<std::string>"});
        registerUnder<CloudSyncResult>({"holvex::service_message_interchange::CloudSyncResult",
                                        "service_message_interchange::CloudSyncResult"});
        registerUnder<fundamentals::Optional<ConflictDetails>>(
            {"holvex::fundamentals::Optional<holvex::service_message_interchange::ConflictDetails>",
             "fundamentals::Optional<service_message_interchange::ConflictDetails>"});
        registerUnder<fundamentals::Optional<QuotaExceededDetails>>(
            {"holvex::fundamentals::Optional<holvex::service_message_interchange::QuotaExceededDetails>",
             "fundamentals::Optional<service_message_interchange::QuotaExceededDetails>"});
        registerUnder<protocols::overlay_for_client::OverlayFrontendInitDataRequest>(
            {"holvex::protocols::overlay_for_client::OverlayFrontendInitDataRequest",
             "protocols::overlay_for_client::OverlayFrontendInitDataRequest"});
        registerUnder<protocols::overlay_for_client::OverlayToClientRequest>(
            {"holvex::protocols::overlay_for_client::OverlayToClientRequest",
             "protocols::overlay_for_client::OverlayToClientRequest"});
    });
}

} // namespace holvex::service_message_interchange
