// Signing in, onboarding and the GitHub App on the real `korvanth --headless`: the web sign-in against a loopback
// account service, its return through `korvanth --open-url` into the real Secret Service (GNOME Keyring on a
// private session bus), onboarding against the real probes, and the local mode, in which nothing leaves the
// machine. Also the desktop entry that routes korvanth:// links to the program.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startAccountStub, startProxyRecorder, type AccountStub } from "./support/accountStub";
import {
  freePort,
  hasBackend,
  invokeBackend,
  keptForPage,
  KORVANTH_BIN,
  makeBackendHome,
  peersPresent,
  runKorvanth,
  startBackend,
  UI_DIR,
  waitUntilLive,
  type Backend,
  type BackendHome,
} from "./support/backend";
import { launchChromium, watchConsole, type Browser } from "./support/chromium";
import { realCodexBinary } from "./support/codex";
import { makeGitRepo } from "./support/gitRepo";
import { screenshot } from "./support/screenshots";

const onPath = (name: string) => spawnSync("sh", ["-c", `command -v ${name}`]).status === 0;
const runnable =
  hasBackend &&
  peersPresent(realCodexBinary() !== null, "the Codex CLI") &&
  peersPresent(onPath("dbus-run-session") && onPath("gnome-keyring-daemon"), "dbus-run-session and gnome-keyring-daemon");

// A session bus of the home's own with GNOME Keyring unlocked on it: the Secret Service the program keeps the
// sign-in in. Ends when its input closes.
async function startKeyring(home: BackendHome): Promise<{ address: string; stop(): void }> {
  const script =
    "printf '%s' \"$1\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; " +
    'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null';
  const env = { ...home.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child: ChildProcess = spawn("dbus-run-session", ["--", "sh", "-c", script, "sh", "keyring-password"], {
    env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  const address = await new Promise<string>((done, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("no session bus within 20 s")), 20_000);
    child.stdout!.on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) {
        clearTimeout(timer);
        done(out.trim());
      }
    });
  });
  return { address, stop: () => child.stdin!.end() };
}

describe.skipIf(!runnable)("signing in through the account service", () => {
  let browser: Browser;
  let home: BackendHome;
  let backend: Backend;
  let stub: AccountStub;
  let keyring: { address: string; stop(): void };
  let page: Page;
  let consoleLines: string[];
  const invoke = (command: string, args: unknown = {}) => invokeBackend(backend, command, args);
  const openLink = async (url: string) => {
    const run = await runKorvanth(home, ["--open-url", url]);
    expect(run.code, run.output).toBe(0);
  };
  // Time for a delivered link to have done whatever it would do.
  const settle = () => new Promise((done) => setTimeout(done, 800));
  const signInButton = () => page.getByRole("button", { name: /Continue with GitHub|Waiting for authorization/ });

  beforeAll(async () => {
    stub = await startAccountStub();
    browser = await launchChromium();
    home = makeBackendHome();
    // The GitHub CLI is missing: its probe fails the way a shell's "command not found" does.
    writeFileSync(join(home.bin, "gh"), "#!/bin/sh\nexit 127\n");
    keyring = await startKeyring(home);
    Object.assign(home.env, { KORVANTH_API_URL: stub.apiBase, DBUS_SESSION_BUS_ADDRESS: keyring.address });
    backend = await startBackend(home, await freePort());
    page = await browser.context.newPage();
    consoleLines = watchConsole(page);
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.goto(backend.url);
    await waitUntilLive(page);
  });

  afterAll(async () => {
    await backend?.stop();
    keyring?.stop();
    await browser?.close();
    await stub?.close();
    home?.remove();
  });

  it("takes a sign-in return only with the state of the sign-in this page is waiting for", async () => {
    await signInButton().waitFor();
    await page.getByRole("button", { name: "Terms of Service" }).waitFor();
    await screenshot(page, "landing-sign-in.png");
    // The legal pages are on the site, not below the API base.
    await page.getByRole("button", { name: "Terms of Service" }).click();
    await page.getByRole("button", { name: "Privacy Policy" }).click();
    await expect.poll(() => home.openedUrls()).toEqual([`${stub.origin}/terms`, `${stub.origin}/privacy`]);

    // Nothing is pending: a return, even one with an error, changes nothing.
    await openLink("korvanth://auth/callback?code=rt-stray&state=abc");
    await openLink("korvanth://auth/callback?error=access_denied&error_description=stray");
    await settle();
    expect(await invoke("auth_has_refresh_token")).toBe(false);
    expect(await page.getByRole("alert").count()).toBe(0);

    await signInButton().click();
    await page.getByRole("button", { name: "Waiting for authorization..." }).waitFor();
    await expect.poll(() => home.openedUrls().length).toBe(3);
    const first = new URL(home.openedUrls()[2]);
    expect(`${first.origin}${first.pathname}`).toBe(`${stub.origin}/api/auth/github`);
    expect(first.searchParams.get("desktop")).toBe("true");
    const state = first.searchParams.get("state")!;
    expect(state).toMatch(/^[0-9a-f]{64}$/);

    // Another state, with a code or an error, is not this sign-in's.
    await openLink(`korvanth://auth/callback?code=rt-stray&state=${"0".repeat(64)}`);
    await openLink(`korvanth://auth/callback?error=access_denied&state=${"0".repeat(64)}`);
    await settle();
    expect(await invoke("auth_has_refresh_token")).toBe(false);
    await page.getByRole("button", { name: "Waiting for authorization..." }).waitFor();

    // Cancelled: the wait ends, and its return is refused afterwards.
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Continue with GitHub" }).waitFor();
    await openLink(`korvanth://auth/callback?code=rt-stray&state=${state}`);
    await settle();
    expect(await invoke("auth_has_refresh_token")).toBe(false);
    expect(stub.refreshTokensSeen).toEqual([]);
  }, 120_000);

  it("signs in through the browser's return, keeps the token in the Secret Service and shows onboarding", async () => {
    await signInButton().click();
    await expect.poll(() => home.openedUrls().length).toBe(4);
    const signInPage = home.openedUrls()[3];
    // The system browser follows the account service's answer back to the program.
    const answer = await fetch(signInPage, { redirect: "manual" });
    expect(answer.status).toBe(302);
    const back = answer.headers.get("location")!;
    expect(back).toMatch(/^korvanth:\/\/auth\/callback\?/);
    await openLink(back);

    await page.getByRole("heading", { name: "Coding agents" }).waitFor({ timeout: 30_000 });
    expect(await invoke("auth_has_refresh_token")).toBe(true);
    // The page's plan check refreshed the session with the token the Secret Service now holds.
    await expect.poll(() => stub.refreshTokensSeen).toContain(stub.refreshToken);
    // Neither what the program keeps for the page nor what the browser keeps holds the token.
    await expect.poll(async () => (await keptForPage(backend))["korvanth_workos_refresh_session"]).toBe("1");
    expect(JSON.stringify(await keptForPage(backend))).not.toContain(stub.refreshToken);
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
    expect(storage).not.toContain(stub.refreshToken);
    // Neither the program nor the page wrote the link (and its code) anywhere.
    expect(backend.output()).not.toContain(stub.refreshToken);
    expect(consoleLines.join("\n")).not.toContain(stub.refreshToken);
  }, 120_000);

  it("asks for a choice when both agents are installed", async () => {
    await page.getByRole("radio", { name: /Codex/ }).getByText("Ready").waitFor({ timeout: 30_000 });
    await page.getByRole("radio", { name: /Claude Code/ }).getByText("Ready").waitFor();
    expect(await page.getByRole("button", { name: "Continue" }).isDisabled()).toBe(true);
    await page.getByText("Select your preferred agent to continue.").waitFor();
    await screenshot(page, "onboarding-agents.png");
    await page.getByRole("radio", { name: /Codex/ }).press("Enter");
    await page.getByRole("radio", { name: /Codex/ }).getByText("Preferred").waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "Connect GitHub" }).waitFor();
  }, 60_000);

  it("says the GitHub CLI is missing, asks for one install address on a double click and lists the App's accounts", async () => {
    await page.getByText("GitHub CLI recommended").waitFor();
    await page.getByRole("button", { name: "Install gh" }).waitFor();
    const opened = home.openedUrls().length;
    await page.getByRole("button", { name: "Connect GitHub App" }).dblclick();
    await expect.poll(() => home.openedUrls().length).toBe(opened + 1);
    await settle();
    expect(stub.installTokenRequests).toBe(1);
    expect(home.openedUrls().at(-1)).toBe("https://github.com/apps/korvanth/installations/new?state=install-1");

    stub.installations.push(
      { id: "i1", installationId: 5, accountLogin: "octo-org", accountType: "Organization", projectId: null },
      { id: "i2", installationId: 6, accountLogin: "OCTO-ORG", accountType: "Organization", projectId: null },
      { id: "i3", installationId: 7, accountLogin: "ann", accountType: "User", projectId: null },
    );
    await openLink("korvanth://github-app/callback?status=success&account=octo-org&installation_id=5");
    const list = page.getByRole("list", { name: "Connected GitHub accounts" });
    await list.waitFor({ timeout: 30_000 });
    await expect.poll(() => list.getByRole("listitem").allTextContents()).toEqual(["octo-orgOrganization", "annUser"]);
    await page.getByText("Connected", { exact: true }).waitFor();
    await screenshot(page, "onboarding-github.png");
  }, 120_000);

  it("finishes with the chosen agent and a repository, writing onboardingCompleted to settings.json", async () => {
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "Add a repository" }).waitFor();

    const repo = makeGitRepo(home.root, "alpha", { "README.md": "# alpha\n" });
    home.answerFolderPicker(repo.path);
    await page.getByRole("button", { name: "Add repository" }).click();
    await page.getByRole("button", { name: "Get started" }).click();
    await page.getByRole("heading", { name: "Coding agents" }).waitFor({ state: "detached", timeout: 30_000 });
    // The page leaves onboarding as it asks for the write; the file follows.
    const settingsFile = join(home.dataDir, "settings.json");
    await expect.poll(() => existsSync(settingsFile), { timeout: 10_000 }).toBe(true);
    const settings = JSON.parse(readFileSync(settingsFile, "utf8"));
    expect(settings.onboardingCompleted).toBe(true);
    expect(settings.preferredCodingAgent).toBe("codex");
  }, 120_000);

  it("shows the connected accounts in the settings' GitHub App block", async () => {
    // The workbench, with the repository added during onboarding, is on screen first.
    await page.getByRole("button", { name: /alpha/ }).first().waitFor();
    await page.keyboard.press("Control+Comma");
    await page.getByRole("button", { name: "Account" }).click();
    const list = page.getByRole("list", { name: "Connected GitHub App accounts" });
    await list.waitFor({ timeout: 30_000 });
    expect(await list.getByRole("listitem").allTextContents()).toEqual(["@octo-orgOrganization", "@OCTO-ORGOrganization", "@annPersonal"]);
    await page.getByRole("button", { name: "Add account" }).waitFor();
    await screenshot(page, "settings-github-app.png");
  }, 60_000);
});

describe.skipIf(!hasBackend)("the local mode, without an account service", () => {
  let browser: Browser;
  let home: BackendHome;
  let backend: Backend;
  let proxy: Awaited<ReturnType<typeof startProxyRecorder>>;

  beforeAll(async () => {
    proxy = await startProxyRecorder();
    browser = await launchChromium();
    home = makeBackendHome();
    // Anything sent out (libcurl, Node, git over http) would go through this recorder.
    for (const name of ["http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"]) {
      home.env[name] = proxy.origin;
    }
    delete home.env.no_proxy;
    delete home.env.NO_PROXY;
    delete home.env.KORVANTH_API_URL;
    backend = await startBackend(home, await freePort());
  });

  afterAll(async () => {
    await backend?.stop();
    await browser?.close();
    await proxy?.close();
    home?.remove();
  });

  it("reaches the workbench through \"Continue without an account\" and sends nothing out", async () => {
    const settings = await invokeBackend(backend, "get_app_settings");
    await invokeBackend(backend, "update_app_settings", { settings: { ...settings, onboardingCompleted: true } });
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.goto(backend.url);
    await waitUntilLive(page);
    await page.getByText("No account service is configured").waitFor();
    expect(await page.getByRole("button", { name: "Continue with GitHub" }).count()).toBe(0);
    await screenshot(page, "landing-local.png");
    await page.getByRole("button", { name: "Continue without an account" }).click();
    await page.getByRole("complementary", { name: "Sidebar" }).waitFor();
    // A sign-in return finds no sign-in waiting in the local mode either.
    const run = await runKorvanth(home, ["--open-url", "korvanth://auth/callback?code=rt-stray&state=x"]);
    expect(run.code, run.output).toBe(0);
    await page.waitForTimeout(800);
    expect(await invokeBackend(backend, "auth_has_refresh_token").catch(() => false)).toBe(false);
    expect(proxy.hits).toEqual([]);
  }, 60_000);
});

describe.skipIf(!hasBackend || !onPath("xdg-mime"))("the desktop entry", () => {
  it("is installed for the user and named as the handler of korvanth:// links", () => {
    const home = makeBackendHome();
    try {
      const script = join(UI_DIR, "../scripts/install-desktop-entry");
      const env = { ...home.env, XDG_DATA_DIRS: "/usr/share" };
      const run = spawnSync(script, [KORVANTH_BIN], { env, encoding: "utf8" });
      expect(run.status, run.stderr).toBe(0);
      const query = spawnSync("xdg-mime", ["query", "default", "x-scheme-handler/korvanth"], { env, encoding: "utf8" });
      expect(query.stdout.trim()).toBe("korvanth.desktop");
      const entry = readFileSync(join(home.root, "data/applications/korvanth.desktop"), "utf8");
      expect(entry).toContain("MimeType=x-scheme-handler/korvanth;\n");
      expect(entry).toContain(`Exec="${KORVANTH_BIN}" --open-url %u\n`);
      expect(existsSync(join(home.root, "data/icons/hicolor/128x128/apps/korvanth.png"))).toBe(true);
      // A path the Exec line could not hold safely is refused, and nothing is registered for it.
      const oddPath = join(home.root, "we$ird");
      writeFileSync(oddPath, "#!/bin/sh\n", { mode: 0o755 });
      const odd = spawnSync(script, [oddPath], { env, encoding: "utf8" });
      expect(odd.status).not.toBe(0);
      expect(odd.stderr).toContain("move Korvanth elsewhere");
      expect(readFileSync(join(home.root, "data/applications/korvanth.desktop"), "utf8")).toBe(entry);
    } finally {
      home.remove();
    }
  });

  it("starts the program normally when the entry is opened from the menu, with no URL after --open-url", async () => {
    const home = makeBackendHome();
    try {
      const backend = await startBackend(home, await freePort(), ["--open-url"]);
      await backend.stop();
    } finally {
      home.remove();
    }
  });
});
