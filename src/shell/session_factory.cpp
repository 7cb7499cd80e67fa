/*
 * Defers building the session controller, and reading the saved session, until the launcher's
 * context exists.
 */
#include "shell/session_factory.h"

#include "session/session_controller.h"
#include "session/session_store.h"

namespace corvane {

ControllerFactory session_controller_factory(ServiceFunction service) {
    return [service = std::move(service)](LauncherContext& ctx) -> LoopHandler {
        auto controller = std::make_shared<SessionController>(SessionControllerParts{
            ctx.page, ctx.window, ctx.proxy.clone(), ctx.base_title, load_session(ctx.os), ctx.os, service});
        // The captured pointer keeps the controller alive after this function returns, until the
        // last copy of the handler is gone.
        return [controller](LoopEvent event, ControlFlow& flow) {
            controller->handle_event(std::move(event), flow);
        };
    };
}

}  // namespace corvane
