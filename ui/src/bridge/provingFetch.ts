// For tests that stub the page's fetch: answers GET /proof as the backend holding `token` would, and hands every
// other request to `inner`, which so sees only what carries the token.
import { originPort, proofMessage } from "./serverProof";

export function provingFetch<F extends (url: string, init?: RequestInit) => Promise<Response>>(inner: F, token = "0".repeat(64)): F {
  return (async (url: string, init?: RequestInit) => {
    const address = new URL(url);
    if (address.pathname !== "/proof") return inner(url, init);
    const key = await crypto.subtle.importKey("raw", new TextEncoder().encode(token), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    const signature = await crypto.subtle.sign("HMAC", key, proofMessage(originPort(address.origin), address.searchParams.get("nonce") ?? ""));
    return new Response(Array.from(new Uint8Array(signature), (b) => b.toString(16).padStart(2, "0")).join(""));
  }) as F;
}
