#pragma once
// The launcher's own controller: the saved session and the session controller over a service function.
#include "service/requests.h"
#include "shell/startup.h"

namespace corvane {

ControllerFactory session_controller_factory(ServiceFunction service);

}  // namespace corvane
