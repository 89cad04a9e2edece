/*
 * Lets requests proceed by calling neither block nor redirect on them.
 */
#include "launcher/app/window/RequestInterceptor.h"

namespace orv::launcher_application {

void RequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo&)
{
}

} // namespace orv::launcher_application
