// A loopback stand-in for the product's account service: the web sign-in page (which sends the browser back to
// "korvanth://auth/callback" with a code and the sign-in's state, as the hosted one does), the session refresh,
// billing, and the GitHub App's installations and install link. It records what it was asked.
import { createServer, type IncomingMessage, type Server } from "node:http";

export interface StubInstallation {
  id: string;
  installationId: number;
  accountLogin: string;
  accountType: string;
  projectId: string | null;
}

export interface AccountStub {
  // The product site: its pages (sign-in, terms) are here, and the web API below "/api".
  origin: string;
  // What KORVANTH_API_URL holds: the site followed by "/api".
  apiBase: string;
  refreshToken: string; // what the sign-in hands the program
  requests: Array<{ method: string; path: string }>;
  refreshTokensSeen: string[]; // "userRefreshToken" of each session refresh
  installTokenRequests: number;
  installations: StubInstallation[];
  close(): Promise<void>;
}

const ACCESS_TOKEN = "stub-access-token";

function readBody(request: IncomingMessage): Promise<string> {
  return new Promise((done) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => done(body));
  });
}

export async function startAccountStub(): Promise<AccountStub> {
  const stub = {
    refreshToken: "rt-from-stub",
    requests: [],
    refreshTokensSeen: [],
    installTokenRequests: 0,
    installations: [],
  } as unknown as AccountStub;
  const server: Server = createServer(async (request, response) => {
    const url = new URL(`http://stub${request.url ?? "/"}`);
    stub.requests.push({ method: request.method ?? "", path: url.pathname });
    const body = await readBody(request);
    const json = (status: number, value: unknown) => {
      response.writeHead(status, { "Content-Type": "application/json" });
      response.end(JSON.stringify(value));
    };
    const authorized = request.headers.authorization === `Bearer ${ACCESS_TOKEN}`;
    if (url.pathname === "/api/auth/github") {
      const code = JSON.stringify({
        refreshToken: stub.refreshToken,
        user: { id: "user_01H", email: "ann@example.com", firstName: "Ann", lastName: "Lee", profilePictureUrl: null },
      });
      const back = new URL("korvanth://auth/callback");
      back.searchParams.set("code", code);
      back.searchParams.set("state", url.searchParams.get("state") ?? "");
      response.writeHead(302, { Location: back.toString() });
      response.end();
    } else if (url.pathname === "/api/auth" && request.method === "POST") {
      const token = JSON.parse(body || "{}").userRefreshToken;
      stub.refreshTokensSeen.push(token);
      if (token !== stub.refreshToken) return json(401, { error: "unknown refresh token" });
      json(200, {
        accessToken: ACCESS_TOKEN,
        refreshToken: stub.refreshToken,
        expiresIn: 3600,
        plan: "hobby",
        user: { id: "user_01H", email: "ann@example.com", firstName: "Ann", lastName: "Lee" },
      });
    } else if (!authorized) {
      json(401, { error: "not signed in" });
    } else if (url.pathname === "/api/billing") {
      json(200, { plan: "hobby" });
    } else if (url.pathname === "/api/v1/github/installations") {
      json(200, { installations: stub.installations });
    } else if (url.pathname === "/api/github-app/install-token" && request.method === "POST") {
      stub.installTokenRequests += 1;
      json(200, { url: `https://github.com/apps/korvanth/installations/new?state=install-${stub.installTokenRequests}` });
    } else {
      json(404, { error: "not found" });
    }
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  stub.origin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  stub.apiBase = `${stub.origin}/api`;
  stub.close = () => new Promise((done) => server.close(() => done()));
  return stub;
}

// A loopback HTTP proxy that only counts: every request the program sends out through a proxy lands here.
export async function startProxyRecorder(): Promise<{ origin: string; hits: string[]; close(): Promise<void> }> {
  const hits: string[] = [];
  const server = createServer((request, response) => {
    hits.push(`${request.method} ${request.url}`);
    response.writeHead(502);
    response.end();
  });
  server.on("connect", (request, socket) => {
    hits.push(`CONNECT ${request.url}`);
    socket.destroy();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  return {
    origin: `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`,
    hits,
    close: () => new Promise((done) => server.close(() => done())),
  };
}
