// The page's side of the command bridge, without the bridge: every module's command bodies, called by name with
// a JSON argument object against a given application state, as the dispatcher would call them.
#pragma once
#include <memory>
#include <string>

#include "agents/sidecar.h"
#include "api/commands.h"
#include "shell/lib.h"

namespace testkit {

struct CommandPage {
  explicit CommandPage(SharedAppState state)
      : app{std::move(state), std::make_shared<event_sink::WebviewEventSink>()} {}

  // The body's answer, or "no body for <name>" when no module registered one.
  Result<commands::Value> call(const std::string& name, json_read::json args) {
    const commands::Body* body = registry.find(name);
    if (body == nullptr) return fail("no body for " + name);
    commands::Call call{app, "main", commands::Args(name, std::move(args))};
    return (*body)(call);
  }

  commands::Registry registry = lib::build_registry();
  api::AppHandle app;
};

}  // namespace testkit
