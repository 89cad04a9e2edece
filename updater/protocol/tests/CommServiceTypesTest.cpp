// The communication service's signal types, registered and crossing threads.

#include "updater/protocol/AbstractCommServiceInterface.h"
#include "updater/protocol/CommServiceConnection.h"
#include "updater/protocol/CommServiceSocketReactor.h"
#include "updater/protocol/RequestCoordinator.h"
#include "updater/protocol/tests/ProtocolTestSupport.h"

#include <QCoreApplication>
#include <QMetaMethod>

#include <gtest/gtest.h>

#include <thread>

using namespace holvex;
using namespace holvex::service_message_interchange;

namespace {

// A type Qt does not know makes a queued signal vanish with nothing but a warning.
TEST(CommServiceSignals, EveryArgumentTypeIsKnownByTheNameItsSignalSpellsIt)
{
    registerCommServiceMetaTypes();
    for (const QMetaObject* meta :
         {&AbstractCommServiceInterface::staticMetaObject, &internals::CommServiceConnection::staticMetaObject,
          &internals::RequestCoordinator::staticMetaObject, &internals::CommServiceSocketReactor::staticMetaObject}) {
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            for (const QByteArray& type : method.parameterTypes()) {
                EXPECT_NE(QMetaType::type(type), QMetaType::UnknownType)
                    << meta->className() << "::" << method.methodSignature().toStdString() << ": "
                    << type.toStdString();
            }
        }
    }
}

TEST(CommServiceSignals, ValuesCrossThreadsIntact)
{
    protocol_test_support::ensureCoreApplication();
    AbstractCommServiceInterface face;
    QObject receiver;
    std::vector<std::string> received;
    QObject::connect(&face, &AbstractCommServiceInterface::synchronizationFailedReceived, &receiver,
                     [&](const std::string& clientId, CloudSyncResult reason,
                         const fundamentals::Optional<ConflictDetails>& conflict,
                         const fundamentals::Optional<QuotaExceededDetails>& quota) {
                         received.push_back(clientId + " " + std::to_string(reason) + " " +
                                            std::to_string(conflict.hasValue()) + " " +
                                            std::to_string(quota.hasValue() ? quota.value().field_4() : 0));
                     });
    QObject::connect(&face, &AbstractCommServiceInterface::connectingFailed, &receiver,
                     [&](const error_handling::TracedError& error) { received.push_back(error.message()); });
    std::thread([&face] {
        QuotaExceededDetails quota;
        quota.set_field_1(1);
        quota.set_field_2(2);
        quota.set_field_3(3);
        quota.set_field_4(0x1'0000'0004ull);
        emit face.synchronizationFailedReceived(
            "client", protocols::communication_service::StorageSynchronizationFailureNotification_FailureReason_FAILURE_REASON_CONFLICT,
            {}, quota);
        emit face.connectingFailed(error_handling::TracedError("Unable to establish socket connection!"));
    }).join();
    // Nothing arrives before this thread runs its events.
    EXPECT_TRUE(received.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(received,
              (std::vector<std::string>{"client 1 0 4294967300", "Unable to establish socket connection!"}));
}

} // namespace
