#include "shell/session_factory.h"

#include "session/session_controller.h"
#include "session/session_store.h"

namespace corvane {

ControllerFactory session_controller_factory(ServiceFunction service) {
    return [service = std::move(service)](LauncherContext& ctx) -> LoopHandler {
        auto controller = std::make_shared<SessionController>(SessionControllerParts{
            ctx.web_view, ctx.window, ctx.proxy.clone(), ctx.base_title, ctx.game_page_loaded,
            ctx.endpoint_open, load_session(ctx.os), ctx.os, service});
        return [controller](LoopEvent event, ControlFlow& flow) {
            controller->handle_event(std::move(event), flow);
        };
    };
}

}  // namespace corvane
