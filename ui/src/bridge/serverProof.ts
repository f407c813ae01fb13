// Before the page sends its token anywhere, the server on the page's port proves that it holds it: the page
// sends a fresh random nonce to GET /proof (no token), the server answers HMAC-SHA256 of
// "korvanth-bridge-proof\n<port>\n<nonce>" under the token, and the page checks that answer. Another program
// that took the port while Korvanth was down (a crash, a restart) cannot answer, and never receives the token.

// "proven": the server holds the token; "unproven": a server answered, but not with the proof;
// "unreachable": nothing answered.
export type ProofOutcome = "proven" | "unproven" | "unreachable";

export const SERVER_UNPROVEN =
  "The program on this page's port could not prove it is Korvanth, so the page did not send it its access token. " +
  "Once Korvanth is back on this port the page reconnects.";

const encoder = new TextEncoder();

function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function fromHex(text: string): Uint8Array<ArrayBuffer> | null {
  if (!/^[0-9a-f]{64}$/.test(text)) return null;
  const out = new Uint8Array(new ArrayBuffer(32));
  for (let i = 0; i < 32; i += 1) out[i] = parseInt(text.slice(i * 2, i * 2 + 2), 16);
  return out;
}

// The port a page at `origin` talks to, as the server names it in what it signs.
export function originPort(origin: string): string {
  const url = new URL(origin);
  return url.port || (url.protocol === "https:" ? "443" : "80");
}

export function proofMessage(port: string, nonce: string): Uint8Array<ArrayBuffer> {
  return encoder.encode(`korvanth-bridge-proof\n${port}\n${nonce}`);
}

// Asks the server at `origin` to prove that it holds `token`; the token itself is not sent.
export async function proveServer(origin: string, token: string, fetchFn: typeof fetch, webCrypto: Crypto = globalThis.crypto): Promise<ProofOutcome> {
  if (!webCrypto?.subtle) return "unproven"; // no WebCrypto (not a secure context): the proof cannot be checked
  const nonce = toHex(webCrypto.getRandomValues(new Uint8Array(32)));
  let answer: string;
  try {
    const response = await fetchFn(`${origin}/proof?nonce=${nonce}`, { cache: "no-store", credentials: "omit" });
    if (!response.ok) return "unproven";
    answer = (await response.text()).trim();
  } catch {
    return "unreachable";
  }
  const signature = fromHex(answer);
  if (!signature) return "unproven";
  try {
    const key = await webCrypto.subtle.importKey("raw", encoder.encode(token), { name: "HMAC", hash: "SHA-256" }, false, ["verify"]);
    const valid = await webCrypto.subtle.verify("HMAC", key, signature, proofMessage(originPort(origin), nonce));
    return valid ? "proven" : "unproven";
  } catch {
    return "unproven";
  }
}
