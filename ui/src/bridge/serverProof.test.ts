import { createHmac } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import { proveServer } from "./serverProof";

const TOKEN = "a1".repeat(32);
const ORIGIN = "http://127.0.0.1:47320";

// A server that signs the nonce it is sent as the backend does (HMAC-SHA256 under its token, over its port and
// the nonce), computed here with Node's own crypto.
function signingServer(token: string, port: string) {
  const urls: string[] = [];
  const fetchMock = vi.fn(async (url: string) => {
    urls.push(url);
    const nonce = new URL(url).searchParams.get("nonce") ?? "";
    const proof = createHmac("sha256", token).update(`korvanth-bridge-proof\n${port}\n${nonce}`).digest("hex");
    return new Response(proof, { status: 200 });
  });
  return { fetch: fetchMock as unknown as typeof fetch, urls };
}

describe("proveServer", () => {
  it.each([
    { name: "the server that holds the token", server: signingServer(TOKEN, "47320"), want: "proven" },
    { name: "a server with another token", server: signingServer("b2".repeat(32), "47320"), want: "unproven" },
    { name: "the right token signed for another port", server: signingServer(TOKEN, "47321"), want: "unproven" },
    { name: "a server that answers 404", server: { fetch: (async () => new Response("no", { status: 404 })) as unknown as typeof fetch, urls: [] }, want: "unproven" },
    { name: "a server that answers anything", server: { fetch: (async () => new Response("0".repeat(64))) as unknown as typeof fetch, urls: [] }, want: "unproven" },
    {
      name: "nothing listening",
      server: { fetch: (async () => { throw new TypeError("Failed to fetch"); }) as unknown as typeof fetch, urls: [] },
      want: "unreachable",
    },
  ])("$name: $want", async ({ server, want }) => {
    expect(await proveServer(ORIGIN, TOKEN, server.fetch)).toBe(want);
    for (const url of server.urls) expect(url).not.toContain(TOKEN);
  });

  it("asks with a fresh nonce each time", async () => {
    const server = signingServer(TOKEN, "47320");
    await proveServer(ORIGIN, TOKEN, server.fetch);
    await proveServer(ORIGIN, TOKEN, server.fetch);
    const nonces = server.urls.map((url) => new URL(url).searchParams.get("nonce"));
    expect(nonces[0]).toMatch(/^[0-9a-f]{64}$/);
    expect(nonces[1]).not.toBe(nonces[0]);
  });
});
