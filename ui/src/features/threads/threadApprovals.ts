// The agents' approval requests: queued on arrival unless a remembered rule ("Always allow") accepts
// them at once, answered by the user's decision, or dismissed when their agent is gone.
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { extractCommand, matchesPrefix } from "./approvals";
import type { ApprovalRequest } from "./threadReducer";
import type { ThreadRuntime } from "./threadRuntime";

export type ThreadApprovals = ReturnType<typeof createThreadApprovals>;

export function createThreadApprovals(runtime: ThreadRuntime) {
  const { dispatch, debug } = runtime;
  // Command prefixes the user always allows, per workspace, for this page's life.
  const rememberedPrefixes = new Map<string, string[][]>();

  const respond = (request: ApprovalRequest, decision: "accept" | "decline") =>
    commands.respondToServerRequest(request.workspace_id, request.request_id, decision);

  function receive(request: ApprovalRequest) {
    const command = extractCommand(request.params);
    const prefixes = rememberedPrefixes.get(request.workspace_id) ?? [];
    if (command && prefixes.some((prefix) => matchesPrefix(command.tokens, prefix))) {
      void respond(request, "accept").catch(() => undefined);
      return;
    }
    dispatch({ type: "addApproval", approval: request });
  }

  // Rejects when the decision cannot be delivered; the request then stays queued.
  async function handleApprovalDecision(request: ApprovalRequest, decision: "accept" | "decline") {
    await respond(request, decision);
    dispatch({ type: "removeApproval", workspaceId: request.workspace_id, requestId: request.request_id });
  }

  // Writes the rule, remembers its prefix for later requests, and accepts this one.
  async function handleApprovalRemember(request: ApprovalRequest, tokens: string[]) {
    const prefix = tokens.map((token) => token.trim()).filter(Boolean);
    try {
      await commands.rememberApprovalRule(request.workspace_id, prefix);
    } catch (error) {
      debug("error", "approval rule error", errorText(error));
    }
    const list = rememberedPrefixes.get(request.workspace_id) ?? [];
    if (prefix.length && !list.some((entry) => entry.join("\u0000") === prefix.join("\u0000"))) {
      rememberedPrefixes.set(request.workspace_id, [...list, prefix]);
    }
    await handleApprovalDecision(request, "accept");
  }

  // Removes a request whose agent is gone without answering it.
  const dismissApproval = (request: ApprovalRequest) =>
    dispatch({ type: "removeApproval", workspaceId: request.workspace_id, requestId: request.request_id });

  return { receive, actions: { handleApprovalDecision, handleApprovalRemember, dismissApproval } };
}
