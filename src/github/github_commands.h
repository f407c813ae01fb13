// The registration of the GitHub commands: gh presence and account, issue and pull-request lists, a
// pull request's diff, the workspace's pull request, readiness, merge and merged marking.
#pragma once

namespace commands {
class Registry;
}

namespace git {

void register_github_commands(commands::Registry& registry);

}  // namespace git
